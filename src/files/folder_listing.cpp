/*
 * Builds the two JSON views of a session folder: the entries of one folder, and the git state
 * together with the files that given tool calls touched. list_folder collects entries from the
 * disk first, then asks git about all of them in one call, and only then filters, sorts and
 * answers. folder_status joins git's states, the stored records and the paths named by edit calls.
 * Both keep raw path bytes for lookups and give lossy UTF-8 text to the screen, with an escaped
 * path where the bytes need it.
 */
#include "files/folder_listing.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "common/text.hpp"
#include "files/file_reading.hpp"
#include "files/git.hpp"
#include "files/paths.hpp"
#include "files/touch_records.hpp"

namespace ax::files {

namespace {

struct ListingName {
  std::string name;
  bool dir = false;
};

// One directory entry while the list is being built. `bytes` is what git is asked about and what
// its reply is compared with; `lower` is filled only for entries that survive the ignore filter.
struct Entry {
  ListingName key;
  std::string lower;
  Json json;
  std::string path;
  std::string bytes;  // the path's bytes
};

bool inside_git_dir(std::string_view rel) {
  // Matches `.git` as a whole path component at any depth, such as `sub/.git/hooks`; `.github`
  // does not match.
  return rel == ".git" || rel.starts_with(".git/") || rel.find("/.git/") != std::string_view::npos ||
         rel.ends_with("/.git");
}

}  // namespace

Answer list_folder(const fs::path& work_dir, std::string_view path, bool ignored) {
  auto resolved = resolve_in_folder(work_dir, path);
  if (!resolved) return resolved.error();
  const InFolder& in = *resolved;
  if (!in.exists) return json_error_message_answer(404, "not_found", "That folder is gone.");
  struct stat st;
  if (::stat(in.full.c_str(), &st) != 0) return json_error_message_answer(404, "not_found", "That folder is gone.");
  if (!S_ISDIR(st.st_mode)) return json_error_message_answer(400, "not_a_folder", "That is a file.");

  DIR* d = ::opendir(in.full.c_str());
  if (d == nullptr) return json_error_message_answer(403, "unreadable", os_error_text(errno));
  auto repo = repo_info(work_dir);

  const std::string shown_rel = decode_utf8_lossy(in.rel);
  std::vector<Entry> entries;
  bool truncated = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    fs::path full = in.full / std::string(raw);
    struct stat ls;
    // lstat describes a link itself rather than its target. An entry removed since readdir
    // returned it is skipped.
    if (::lstat(full.c_str(), &ls) != 0) continue;
    // Exactly 5,000 entries are not marked as truncated; one more is. The count is taken before
    // ignored entries are dropped, so a truncated answer may show fewer than 5,000.
    if (entries.size() >= kListLimit) {
      truncated = true;
      break;
    }
    Entry out;
    out.key.name = decode_utf8_lossy(raw);
    out.path = in.rel.empty() ? out.key.name : shown_rel + "/" + out.key.name;
    Json j = Json::object();
    j["name"] = out.key.name;
    j["path"] = out.path;
    // A name shown with U+FFFD in it is opened by its bytes.
    out.bytes = in.rel.empty() ? std::string(raw) : in.rel + "/" + std::string(raw);
    put_escaped_path(j, out.bytes);
    if (S_ISDIR(ls.st_mode)) {
      j["dir"] = true;
      out.key.dir = true;
    } else if (S_ISLNK(ls.st_mode)) {
      j["link"] = true;
      std::error_code ec;
      fs::path target = fs::canonical(full, ec);
      // A link that cannot be resolved, because it dangles or loops, is marked `outside` just like
      // one that leaves the folder. Neither gets a size or kind.
      if (ec || !path_within(work_dir, target)) {
        j["dir"] = false;
        j["outside"] = true;
      } else {
        struct stat ts;
        if (::stat(target.c_str(), &ts) != 0) {
          j["dir"] = false;
        } else {
          // A link to a folder inside the session folder counts as a folder here, so it also sorts
          // among the folders.
          out.key.dir = S_ISDIR(ts.st_mode);
          j["dir"] = out.key.dir;
          if (!out.key.dir) j["size"] = static_cast<std::uint64_t>(ts.st_size);
          if (auto kind = special_file_kind(ts.st_mode)) j["kind"] = *kind;
        }
      }
    } else {
      j["dir"] = false;
      j["size"] = static_cast<std::uint64_t>(ls.st_size);
      if (auto kind = special_file_kind(ls.st_mode)) j["kind"] = *kind;
    }
    out.json = std::move(j);
    entries.push_back(std::move(out));
  }
  ::closedir(d);

  // Inside a git directory everything counts as ignored, and git is not asked.
  bool all_ignored = inside_git_dir(in.rel);
  std::set<std::string> ignore_set;
  if (!all_ignored && repo) {
    std::vector<std::string> ask;
    for (const auto& e : entries) {
      if (e.key.name != ".git") ask.push_back(e.bytes);
    }
    // The folder itself is asked about along with its entries: when it is ignored, everything in
    // it is too. With `ignored` false the answer is then an empty list, not an error.
    if (!in.rel.empty()) ask.push_back(in.rel);
    ignore_set = git_ignored(work_dir, ask);
    if (!in.rel.empty() && ignore_set.contains(in.rel)) all_ignored = true;
  }

  std::vector<Entry> kept;
  for (auto& e : entries) {
    // `.git` was left out of the question to git, so it is marked by name here, even when there is
    // no repository.
    bool is_ignored = all_ignored || e.key.name == ".git" || ignore_set.contains(e.bytes);
    if (is_ignored && !ignored) continue;
    if (is_ignored) e.json["ignored"] = true;
    e.lower = to_lower_unicode(e.key.name);
    kept.push_back(std::move(e));
  }
  // Folders come first, then lower-cased names; the name as shown settles ties such as `README`
  // and `readme`.
  std::stable_sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) {
    if (a.key.dir != b.key.dir) return a.key.dir;
    if (a.lower != b.lower) return a.lower < b.lower;
    return a.key.name < b.key.name;
  });

  Json body = Json::object();
  body["path"] = shown_rel;
  put_escaped_path(body, in.rel);
  body["repo"] = repo.has_value();
  Json list = Json::array();
  for (auto& e : kept) list.push_back(std::move(e.json));
  body["entries"] = std::move(list);
  if (truncated) body["truncated"] = true;
  return json_answer(200, std::move(body));
}

Answer folder_status(const fs::path& records_folder, const fs::path& work_dir, std::string_view root_as_given,
                     const Json* tools) {
  std::vector<ToolRef> refs = tool_list(tools);
  Json body = Json::object();
  auto repo = repo_info(work_dir);
  body["repo"] = repo.has_value();
  Json git = Json::object();
  // The shown path of each listed name that is not UTF-8 -> its escapedPath.
  Json escaped = Json::object();
  Json branch = nullptr;
  if (repo) {
    // States are keyed by raw path. A key that is not UTF-8 is stored under its shown text, and
    // `escaped` leads from that text back to the real bytes.
    for (auto& [k, v] : git_status(work_dir, repo->prefix).states) {
      if (is_valid_utf8(k)) {
        git[k] = v;
        continue;
      }
      const std::string shown = decode_utf8_lossy(k);
      git[shown] = v;
      escaped[shown] = escaped_path_text(k);
    }
    // symbolic-ref names the branch, even before its first commit, but fails on a detached HEAD;
    // the short commit hash is used then. If both fail, `branch` stays null.
    auto out = run_git(work_dir, {"symbolic-ref", "--short", "-q", "HEAD"});
    if (!out) out = run_git(work_dir, {"rev-parse", "--short", "HEAD"});
    if (out) {
      std::string text(trim_unicode(decode_utf8_lossy(*out)));
      if (!text.empty()) branch = text;
    }
  }
  body["branch"] = std::move(branch);
  body["git"] = std::move(git);

  // A set, so a file found both in the records and in an edit call is listed once, and the list
  // comes out in byte order.
  std::set<std::string> touched;
  // Without tool calls the records are not read, so no `problems` can appear.
  if (!refs.empty()) {
    std::set<std::string> ids;
    for (const auto& r : refs) ids.insert(r.id);
    // A history that did not read is named: the files the session's
    // commands touched are not known.
    auto records = read_records(records_folder, work_dir);
    if (!records) body["problems"] = Json::array({records.error().message});
    else
      for (auto& rec : *records) {
        if (!ids.contains(rec.tool)) continue;
        if (rec.escaped) escaped[rec.path] = *rec.escaped;
        touched.insert(rec.path);
      }
    for (const auto& r : refs) {
      // These tools name their file in the call itself, so their paths are added even when the
      // records could not be read. A path for which tool_path_in_folder gives no result is left
      // out.
      if (r.name == "Edit" || r.name == "Write" || r.name == "MultiEdit" || r.name == "NotebookEdit") {
        if (auto rel = tool_path_in_folder(work_dir, fs::path(std::string(root_as_given)), r.path))
          touched.insert(*rel);
      }
    }
  }
  Json list = Json::array();
  for (const auto& t : touched) list.push_back(t);
  body["touched"] = std::move(list);
  if (!escaped.empty()) body["escapedPaths"] = std::move(escaped);
  return json_answer(200, std::move(body));
}

}  // namespace ax::files
