// The media type of a file by its name's extension, for answers that hand
// files to screens and for pages that carry pictures inside.
// Thread safety: a pure function.
#pragma once

#include <filesystem>
#include <string>

namespace ax {

// The extension is the text after the last "." of the last path component
// (a name whose only "." is its first character has none), lower-cased.
// Unknown or missing extensions, and ones that are not valid UTF-8, give
// "application/octet-stream".
std::string guess_mime_by_extension(const std::filesystem::path& path);

}  // namespace ax
