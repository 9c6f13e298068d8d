#include "files/folder_walk.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/text.hpp"
#include "files/git.hpp"

namespace ax::files {

FolderWalk walk_folder(const fs::path& folder, bool with_folders) {
  FolderWalk out;
  std::vector<std::pair<fs::path, std::string>> stack{{folder, ""}};
  while (!stack.empty()) {
    auto [dir, prefix] = std::move(stack.back());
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
      std::string text = decode_utf8_lossy(name);
      std::string rel = prefix.empty() ? text : prefix + "/" + text;
      fs::path full = dir / name;
      struct stat st;
      if (::lstat(full.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (with_folders) out.entries.push_back(FileEntry{rel, true});
        stack.emplace_back(full, rel);
      } else {
        out.entries.push_back(FileEntry{rel, false});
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
  if (st.st_mtim.tv_sec >= 0)
    s.mtime = static_cast<StampTime>(st.st_mtim.tv_sec) * 1'000'000'000u +
              static_cast<StampTime>(st.st_mtim.tv_nsec);
  return s;
}

FolderSnapshot folder_snapshot(const fs::path& folder) {
  FolderSnapshot map;
  if (repo_info(folder)) {
    if (auto out = run_git(folder, {"ls-files", "-co", "--exclude-standard", "-z"})) {
      for (auto& piece : split_nul_text(*out)) {
        if (map.size() >= kWalkLimit) break;
        if (piece.starts_with("../")) continue;
        if (auto s = file_stamp(folder / piece)) map.emplace(std::move(piece), *s);
      }
      return map;
    }
  }
  for (auto& e : walk_folder(folder, false).entries) {
    if (auto s = file_stamp(folder / e.path)) map.emplace(std::move(e.path), *s);
  }
  return map;
}

}  // namespace ax::files
