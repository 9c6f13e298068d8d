/*
 * Makes the marks that tie children to this host and its runs, reads them back from /proc, and
 * ends the processes they lead to. Every mark made here starts with one prefix, computed at first
 * use and then shared. Both ending functions differ only in the test they hand to end_marked,
 * which searches the host's children and passes what it finds to end_process_trees.
 */
#include "procs/run_marks.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "common/files.hpp"
#include "procs/child_reaper.hpp"

namespace ax {

namespace {

constexpr int kRounds = 3;

// Ending a parent can turn its marked descendants into children of the host, where only a new
// search sees them, hence the rounds. `root` joins the first round alone; the search stops early
// once no marked child is left.
Task<void> end_marked(std::optional<ProcessEntry> root, std::function<bool(std::string_view)> matches,
                      std::chrono::milliseconds grace) {
  // The children's environments are read on the blocking pool.
  auto find_marked = [&matches] { return marked_children(matches); };
  for (int round = 0; round < kRounds; ++round) {
    auto roots = co_await run_blocking(find_marked);
    if (round == 0 && root) roots.insert(roots.begin(), *root);
    if (roots.empty()) co_return;
    co_await end_process_trees(std::move(roots), grace);
  }
}

}  // namespace

std::string run_mark_prefix(std::int32_t host_pid, std::uint64_t host_start) {
  return fmt::format("{}.{}.", host_pid, host_start);
}

const std::string& this_host_run_mark_prefix() {
  static const std::string prefix = [] {
    auto self = read_process_entry(static_cast<std::int32_t>(::getpid()));
    // When the own entry cannot be read the start is 0, giving a prefix such as "4711.0.".
    return run_mark_prefix(static_cast<std::int32_t>(::getpid()), self ? self->start_time : 0);
  }();
  return prefix;
}

std::string new_run_mark() {
  // Counting starts at 1 because 0 is the last part of the host's own mark.
  static std::atomic<std::uint64_t> next{1};
  return this_host_run_mark_prefix() + std::to_string(next.fetch_add(1));
}

std::string this_host_own_mark() { return this_host_run_mark_prefix() + "0"; }

// Only the part after the last dot is looked at: "4711.98765.12" passes, while "4711.98765.0" and
// "4711.98765." do not.
bool is_run_mark(std::string_view mark) {
  const std::size_t dot = mark.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view number = mark.substr(dot + 1);
  return !number.empty() && number != "0" && std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> run_mark_in_environ(std::string_view environ) {
  // The "=" keeps a variable whose name merely begins the same from matching.
  const std::string key = std::string(kRunMarkVariable) + "=";
  std::size_t i = 0;
  while (i < environ.size()) {
    std::size_t end = environ.find('\0', i);
    if (end == std::string_view::npos) end = environ.size();
    std::string_view item = environ.substr(i, end - i);
    if (item.starts_with(key)) return std::string(item.substr(key.size()));
    i = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> run_mark_of(std::int32_t pid) {
  auto text = read_file_limited("/proc/" + std::to_string(pid) + "/environ", 4 << 20);
  if (!text) return std::nullopt;
  return run_mark_in_environ(*text);
}

std::vector<ProcessEntry> marked_children(const std::function<bool(std::string_view)>& matches) {
  std::vector<ProcessEntry> out;
  for (pid_t pid : child_pids_of_this_process()) {
    auto mark = run_mark_of(pid);
    if (!mark || !matches(*mark)) continue;
    if (auto entry = read_process_entry(pid)) out.push_back(*entry);
  }
  return out;
}

Task<void> end_run_processes(std::optional<ProcessEntry> root, std::string mark, std::chrono::milliseconds grace) {
  std::function<bool(std::string_view)> matches = [mark = std::move(mark)](std::string_view m) {
    // A child whose variable is set but empty yields an empty mark; without the first test an
    // empty `mark` would match it.
    return !mark.empty() && m == mark;
  };
  co_await end_marked(root, std::move(matches), grace);
}

Task<void> end_marked_children_of_this_host(std::chrono::milliseconds grace) {
  std::function<bool(std::string_view)> matches = [](std::string_view m) {
    // The prefix ends in a dot, so "47.9." does not accept "47.91.3" from another host.
    return m.starts_with(this_host_run_mark_prefix());
  };
  co_await end_marked(std::nullopt, std::move(matches), grace);
}

}  // namespace ax
