// The processes a built host runs right now, read from /proc: its live
// children whose command line (the arguments split at their NULs) the test
// picks, for counting the ssh runs it holds at one moment. A child that
// ends while it is read is left out.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace ax::test {

inline std::vector<pid_t> children_of(pid_t parent,
                                      const std::function<bool(const std::vector<std::string>& args)>& picked) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent || state == 'Z') continue;
    std::vector<std::string> args;
    const std::string cmdline = read_text(entry.path() / "cmdline");
    for (std::size_t at = 0; at < cmdline.size();) {
      std::size_t end = cmdline.find('\0', at);
      if (end == std::string::npos) end = cmdline.size();
      args.push_back(cmdline.substr(at, end - at));
      at = end + 1;
    }
    if (picked(args)) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// The host's ssh children; with `word`, those that have it among their
// arguments ("-N": the tunnels' forwards).
inline std::vector<pid_t> ssh_children_of(pid_t host, const std::string& word = {}) {
  return children_of(host, [&word](const std::vector<std::string>& args) {
    if (args.empty() || std::filesystem::path(args.front()).filename() != "ssh") return false;
    if (word.empty()) return true;
    for (const auto& a : args)
      if (a == word) return true;
    return false;
  });
}

}  // namespace ax::test
