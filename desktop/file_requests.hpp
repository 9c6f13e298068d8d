// The host's `save` request: where a file the host is about to write goes.
// A folder setting answers at once (PELORCAST_SAVE_TO, else
// PELORCAST_PDF_TO); otherwise the person picks the place in the save
// dialog. Nothing is written here: the host writes the file at the path.
//
// Thread safety: runs on a worker thread of its own; the dialog runs on the
// UI thread while the worker waits for it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace ax::desktop {

struct App;

// `path` (the full path to write), or `cancelled` true.
Json save_request(App& app, const Json& request);

// The request's extension when it is non-empty and only ASCII letters and
// digits, else "html".
std::string save_extension(std::string_view ext);
// `folder` joined with the last component of `name` ("Page.html" when that
// component is empty, "." or "..", so the path stays in the folder).
std::filesystem::path in_folder(const std::filesystem::path& folder, std::string_view name);
// `path`, with "." and `ext` added when it has no extension.
std::filesystem::path with_extension(std::filesystem::path path, std::string_view ext);

}  // namespace ax::desktop
