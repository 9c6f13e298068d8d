/*
 * Works out the path for a file to be saved. save_request fills in defaults for the name and
 * extension, then takes the folder from the environment or waits for the save dialog; both ways
 * end in with_extension. The environment is read on each request, and a name is cut to its last
 * component when a folder setting applies.
 */
#include "file_requests.hpp"

#include <algorithm>
#include <cstdlib>

#include "app.hpp"
#include "window_actions.hpp"

namespace ax::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultSaveName = "Page.html";

std::string text_or(const Json& request, std::string_view key, std::string_view fallback) {
  std::string text = request_text(request, key);
  return text.empty() ? std::string(fallback) : text;
}

// Where a folder setting sends the file, or none when the dialog is to ask
// (PELORCAST_SAVE_TO set but empty asks even when PELORCAST_PDF_TO is set).
std::optional<fs::path> setting_folder() {
  if (const char* save_to = std::getenv("PELORCAST_SAVE_TO")) {
    if (!*save_to) return std::nullopt;
    return fs::path(save_to);
  }
  const char* pdf_to = std::getenv("PELORCAST_PDF_TO");
  if (pdf_to && *pdf_to) return fs::path(pdf_to);
  return std::nullopt;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// The result becomes part of a file name and of the dialog's "*.ext" pattern, so one dot, slash or
// star rejects the whole text: "tar.gz" gives "html".
std::string save_extension(std::string_view ext) {
  if (ext.empty() || !std::all_of(ext.begin(), ext.end(), is_ascii_alnum)) return "html";
  return std::string(ext);
}

// "../a/b.html" becomes "b.html"; "docs/" has an empty last component and becomes "Page.html".
fs::path in_folder(const fs::path& folder, std::string_view name) {
  fs::path last = fs::path(std::string(name)).filename();
  if (last.empty() || last == "." || last == "..") last = std::string(kDefaultSaveName);
  return folder / last;
}

// "Report" with "html" becomes "Report.html"; "Report.v2" stays as it is, since ".v2" counts as an
// extension.
fs::path with_extension(fs::path path, std::string_view ext) {
  if (path.extension().empty()) path += "." + std::string(ext);
  return path;
}

Json save_request(App& app, const Json& request) {
  std::string name = text_or(request, "name", kDefaultSaveName);
  std::string ext = save_extension(request_text(request, "ext"));
  fs::path path;
  if (auto folder = setting_folder()) {
    path = in_folder(*folder, name);
  } else {
    auto chosen = app.ui.choose_save_path(SaveDialog{text_or(request, "title", "Save"), downloads_folder(), name,
                                                     text_or(request, "filter", "HTML"), ext});
    if (!chosen) return Json{{"cancelled", true}};
    path = *chosen;
  }
  return Json{{"path", with_extension(std::move(path), ext).string()}};
}

}  // namespace ax::desktop
