/*
 * Starts desktop programs without making the caller wait for their end. open_in_browser checks the
 * setting and the address first, then goes through start_detached_opener like any other opening.
 */
#include "common/opener.hpp"

#include <thread>

#include "common/env.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace ax {

Result<void> start_detached_opener(const std::string& program, std::vector<std::string> args,
                                   std::chrono::milliseconds limit, int* os_error) {
  // The person's browser or file viewer may stay open after the host.
  SpawnSpec spec{.program = program, .args = std::move(args), .pipe_stdout = false, .pipe_stderr = false,
                 .ends_with_host = false};
  auto child = spawn_child(spec, os_error);
  if (!child) return std::unexpected(child.error());
  pid_t pid = child->pid;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The thread outlives this call, so it captures the pid and the deadline by value. It goes
  // through wait_child_until, which also takes the pid out of the awaited children.
  std::thread([pid, deadline] { (void)wait_child_until(pid, deadline); }).detach();
  return {};
}

bool is_browser_address(std::string_view address) {
  return starts_with_ascii_ci(address, "http://") || starts_with_ascii_ci(address, "https://");
}

bool open_in_browser(std::string_view address, const std::string& opener) {
  if (env_flag("PELORCAST_NO_BROWSER") || !is_browser_address(address)) return false;
  return start_detached_opener(opener, {std::string(address)}).has_value();
}

}  // namespace ax
