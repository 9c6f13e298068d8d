#include "common/state_file.hpp"

#include <sys/stat.h>

#include <map>
#include <mutex>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/log.hpp"

namespace ax {

namespace {

struct Notices {
  std::mutex mu;
  std::map<std::string, std::string> by_path;
};

Notices& notices() {
  static Notices n;
  return n;
}

std::string notice_key(const std::filesystem::path& path) {
  return normalize_path(std::filesystem::absolute(path).string());
}

void keep_notice(const std::filesystem::path& path, std::string notice) {
  std::lock_guard lock(notices().mu);
  notices().by_path[notice_key(path)] = std::move(notice);
}

}  // namespace

std::optional<std::string> json_state_file_problem(const std::filesystem::path& path, bool strict) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = read_file(path);
  if (!text) {
    if (text.error().code == "not_found") return std::nullopt;
    return text.error().message.empty() ? text.error().code : text.error().message;
  }
  if (strict) {
    auto parsed = parse_strict(*text, StrictJsonOptions{JsonRoot::object, kMaxJsonDepth});
    if (!parsed) return parsed.error().message;
    return std::nullopt;
  }
  auto parsed = parse_lenient(*text);
  if (!parsed) return std::string("it is not JSON, or nests too deep");
  if (!parsed->is_object()) return std::string("it is not a JSON object");
  return std::nullopt;
}

void note_unreadable_state_file(const std::filesystem::path& path, std::string_view problem) {
  std::string notice = path.filename().string() + " could not be read (" + std::string(problem) +
                       "): what it holds is not used, and it is kept aside before the next change is saved.";
  log_once("state-unreadable:" + path.string() + ":" + std::string(problem), notice);
  keep_notice(path, std::move(notice));
}

bool note_if_unreadable(const std::filesystem::path& path, bool strict) {
  auto problem = json_state_file_problem(path, strict);
  if (problem) note_unreadable_state_file(path, *problem);
  return problem.has_value();
}

Result<std::filesystem::path> set_unreadable_aside(const std::filesystem::path& path, std::string_view problem) {
  const std::string name = path.filename().string();
  auto aside = move_unreadable_aside(path);
  if (!aside) {
    log_once("state-aside:" + path.string(), name + " could not be read (" + std::string(problem) +
                                                  ") and could not be kept aside (" + aside.error().message +
                                                  "): nothing is written over it.");
    return aside;
  }
  std::string notice =
      name + " could not be read: kept as " + aside->filename().string() + " (" + std::string(problem) + ").";
  log_line(notice);
  keep_notice(path, std::move(notice));
  return aside;
}

Status set_aside_if_unreadable(const std::filesystem::path& path, bool strict) {
  auto problem = json_state_file_problem(path, strict);
  if (!problem) return {};
  auto aside = set_unreadable_aside(path, *problem);
  if (!aside) return std::unexpected(aside.error());
  return {};
}

std::optional<std::string> set_aside_notice(const std::filesystem::path& path) {
  std::lock_guard lock(notices().mu);
  auto it = notices().by_path.find(notice_key(path));
  if (it == notices().by_path.end()) return std::nullopt;
  return it->second;
}

}  // namespace ax
