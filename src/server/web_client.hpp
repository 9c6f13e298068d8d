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
// link followed, lies inside the folder; one larger than kWholeFileAnswer
// goes out from the open file in pieces (HttpAnswer::pieces), and one that
// cannot be read is 500 read_failed, never an empty file. Without a folder: 404, as the
// not-built page when the request asks for HTML (`wants_html`), else
// {"error":"no_ui"}.
HttpAnswer serve_web_client_file(const std::optional<std::filesystem::path>& folder, std::string_view path,
                                 bool authorized, std::optional<std::string_view> host, bool wants_html = false);

// An Accept header that names text/html (a browser opening a page).
bool accepts_html(std::optional<std::string_view> accept);

// The type a file is served with, by its extension (case-sensitive).
std::string_view web_client_content_type(std::string_view file_name);

}  // namespace ax
