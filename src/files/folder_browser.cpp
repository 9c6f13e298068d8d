/*
 * Answers two questions about the disk as JSON: which folders lie inside a folder, and what a
 * single file holds. Both entry points expand a leading tilde and make the path absolute before
 * touching the disk, and report failures as 404 answers with a sentence. Disk calls use the path's
 * own bytes, while the JSON carries a readable form with the escaped path put beside it by
 * put_escaped_path.
 */
#include "files/folder_browser.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/env.hpp"
#include "common/files.hpp"
#include "common/mime.hpp"
#include "common/text.hpp"
#include "files/paths.hpp"

namespace ax::files {

namespace {

bool has_git(const fs::path& folder) {
  // Only existence counts, so a `.git` that is a plain file marks the folder too.
  struct stat st;
  return ::stat((folder / ".git").c_str(), &st) == 0;
}

std::string expand_tilde(std::string text, const std::string& home) {
  // With home `/home/u`, `~/x` becomes `/home/u/x`; `~bob` is left as it is.
  if (text == "~" || text.starts_with("~/")) return home + text.substr(1);
  return text;
}

}  // namespace

bool casefold_then_raw_before(std::string_view a, std::string_view b) {
  std::string la = to_lower_unicode(a), lb = to_lower_unicode(b);
  if (la != lb) return la < lb;
  // `a` (0x61) comes before `A` (0x41). Identical names give false, as a sort's comparison must.
  return a > b;
}

std::string megabytes_text(std::uint64_t bytes) {
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1'048'576.0);
}

Answer browse_folder(const std::optional<std::string>& path) {
  std::string home = home_dir_or_root();
  std::string text = path ? *path : decode_utf8_lossy(home);
  fs::path folder = absolute_lexical(fs::path(expand_tilde(text, home)));

  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) {
    // errno is saved at once, before another call can change it.
    int e = errno;
    std::string why = e == ENOENT ? "no such folder" : os_error_text(e);
    return json_error_message_answer(404, "not_found", path_text(folder) + ": " + why);
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.starts_with('.')) continue;
    struct stat st;
    // stat follows symbolic links, so a link to a folder is listed, while a dangling link fails
    // here and is skipped.
    if (::stat((folder / std::string(n)).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::vector<std::string> shown;
  for (auto& n : names) shown.push_back(decode_utf8_lossy(n));
  // Positions are sorted rather than names, which keeps each raw name paired with its shown form.
  std::vector<std::size_t> order(names.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return casefold_then_raw_before(names[a], names[b]); });
  // The cut comes after the sort, so the first 500 in order are kept, and only those are checked
  // for a git mark below.
  if (order.size() > kBrowserEntries) order.resize(kBrowserEntries);

  Json entries = Json::array();
  for (std::size_t i : order) {
    fs::path child = folder / names[i];
    Json e = Json::object();
    e["name"] = shown[i];
    e["path"] = path_text(child);
    put_escaped_path(e, child.native());
    e["git"] = has_git(child);
    entries.push_back(std::move(e));
  }
  Json body = Json::object();
  body["path"] = path_text(folder);
  put_escaped_path(body, folder.native());
  body["parent"] = folder == folder.root_path() ? Json(nullptr) : Json(path_text(folder.parent_path()));
  body["home"] = decode_utf8_lossy(home);
  body["git"] = has_git(folder);
  body["entries"] = std::move(entries);
  return json_answer(200, std::move(body));
}

Answer screen_file(std::string_view path, bool trim) {
  std::string home = home_dir_or_root();
  std::string text(trim ? trim_unicode(path) : path);
  text = expand_tilde(text, home);
  fs::path file = text.starts_with('/') ? fs::path(text) : fs::path(home) / text;
  file = absolute_lexical(file);
  std::string shown = path_text(file);
  struct stat st;
  // The name test runs first, so stat is not reached with a name it rejects.
  if (!can_name_a_file(file.native()) || ::stat(file.c_str(), &st) != 0)
    return json_error_message_answer(404, "not_found", fmt::format("There is no file at {}.", shown));
  // Folders, FIFOs and devices stop here, before anything tries to read them.
  if (!S_ISREG(st.st_mode)) return json_error_message_answer(404, "not_found", fmt::format("{} is not a file.", shown));
  std::string name = file.has_filename() ? path_text(file.filename()) : std::string();
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (size > kScreenFileLimit)
    return json_error_message_answer(404, "not_found",
                                     fmt::format("{} is {}: files up to {} can be shown.", name, megabytes_text(size),
                                                 megabytes_text(kScreenFileLimit)));
  // The limit is given again because the file may have grown since stat; the answer's size is that
  // of the bytes really read.
  auto data = read_file_limited(file, kScreenFileLimit);
  if (!data) return json_error_message_answer(404, "not_found", data.error().message);
  Json body = Json::object();
  body["name"] = name;
  body["path"] = shown;
  put_escaped_path(body, file.native());
  body["mime"] = guess_mime_by_extension(file);
  body["size"] = data->size();
  body["data"] = base64_encode(as_bytes(*data));
  return json_answer(200, std::move(body));
}

}  // namespace ax::files
