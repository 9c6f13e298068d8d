/*
 * Lists a folder's entries with an iterative walk and stamps files with their size and
 * modification time. folder_snapshot takes the names from git when the folder lies in a
 * repository, and from walk_folder when it does not or when git fails. Either way each name goes
 * through file_stamp, so what cannot be stamped is missing from the map.
 */
#include "files/folder_walk.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/encoding.hpp"
#include "common/text.hpp"
#include "files/git.hpp"
#include "files/paths.hpp"

namespace ax::files {

FolderWalk walk_folder(const fs::path& folder, bool with_folders) {
  FolderWalk out;
  // A folder to read: its path, its relative path shown, and the bytes of
  // that path when they are not UTF-8 (else empty).
  struct Pending {
    fs::path dir;
    std::string prefix;
    std::string bytes;
  };
  // The last folder pushed is read next: with folders a and b in the root, the root's own entries
  // come first, then what is in b, then what is in a.
  std::vector<Pending> stack{{folder, "", ""}};
  while (!stack.empty()) {
    auto [dir, prefix, prefix_bytes] = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
    ::closedir(d);
    std::stable_sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (out.entries.size() >= kWalkLimit) {
        out.truncated = true;
        return out;
      }
      if (name == ".git") continue;
      const bool plain = is_valid_utf8(name);
      std::string text = plain ? name : decode_utf8_lossy(name);
      std::string rel = prefix.empty() ? text : prefix + "/" + text;
      // The bytes of the path, kept only where they differ from the text.
      std::string bytes;
      // Once one part of a path is not UTF-8, everything below it needs its bytes too. An empty
      // prefix_bytes means the parent's text already equals its bytes.
      if (!plain || !prefix_bytes.empty())
        bytes = prefix.empty() ? name : (prefix_bytes.empty() ? prefix : prefix_bytes) + "/" + name;
      fs::path full = dir / name;
      struct stat st;
      if (::lstat(full.c_str(), &st) != 0) continue;
      std::string escaped = bytes.empty() ? std::string() : escaped_path_text(bytes);
      if (S_ISDIR(st.st_mode)) {
        if (with_folders) out.entries.push_back(FileEntry{rel, true, escaped});
        stack.push_back(Pending{full, std::move(rel), std::move(bytes)});
      } else {
        out.entries.push_back(FileEntry{std::move(rel), false, std::move(escaped)});
      }
    }
  }
  return out;
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  FileStamp s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  // A time before 1970 leaves mtime at 0. The cast comes before the multiplication, so the product
  // is computed in 128 bits.
  if (st.st_mtim.tv_sec >= 0)
    s.mtime = static_cast<StampTime>(st.st_mtim.tv_sec) * 1'000'000'000u +
              static_cast<StampTime>(st.st_mtim.tv_nsec);
  return s;
}

FolderSnapshot folder_snapshot(const fs::path& folder) {
  FolderSnapshot map;
  if (repo_info(folder)) {
    if (auto out = run_git(folder, {"ls-files", "-co", "--exclude-standard", "-z"})) {
      for (std::string_view piece : split_at(*out, '\0')) {
        if (map.size() >= kWalkLimit) break;
        if (piece.starts_with("../")) continue;
        // A tracked file that was deleted from disk is still listed by git, but gets no stamp and
        // so no entry.
        if (auto s = file_stamp(folder / piece)) map.emplace(piece, *s);
      }
      return map;
    }
  }
  for (auto& e : walk_folder(folder, false).entries) {
    std::string bytes = e.escaped.empty() ? std::move(e.path) : escaped_path_bytes(e.escaped).value_or(e.path);
    if (auto s = file_stamp(folder / bytes)) map.emplace(std::move(bytes), *s);
  }
  return map;
}

}  // namespace ax::files
