// The web client's files: served from its folder when the request holds the
// access token, the client's index.html for every other path (the client
// routes itself), a pairing page without the token, and a short page when
// the client has not been built.
//
// Thread safety: free functions; they read files, so async callers run them
// on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "server/http_types.hpp"

namespace ax {

// Never fails. A file is served only when its path, cleaned and with every
// link followed, lies inside the folder.
HttpAnswer serve_web_client_file(const std::optional<std::filesystem::path>& folder, std::string_view path,
                                 bool authorized, std::optional<std::string_view> host);

// The type a file is served with, by its extension (case-sensitive).
std::string_view web_client_content_type(std::string_view file_name);

}  // namespace ax
