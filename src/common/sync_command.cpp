/*
 * Starts a child process, feeds its input and collects its output on the calling thread, with one
 * poll loop serving its pipes so that neither side blocks the other on a full pipe. One deadline,
 * fixed right after the spawn, bounds both the loop and the wait for the child's exit. The loop
 * ends when the descriptors are closed, the deadline passes or poll fails; what is left open is
 * then closed, and the child is waited for or killed.
 */
#include "common/sync_command.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common/process.hpp"

namespace ax {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Capped so the value fits poll's int; with a longer limit poll merely returns 0 early and the
  // loop asks again. Fractions are cut off: 0.4 ms left counts as expired.
  return left < 0 ? 0 : static_cast<int>(left > 1'000'000 ? 1'000'000 : left);
}

// The -1 tells the loop that this end is done, and makes a second call do nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

SyncCommandResult run_command_sync(const SyncCommand& command) {
  SyncCommandResult result;
  SpawnSpec spec{command.program, command.args, command.environment, std::nullopt, command.input.has_value(),
                 command.keep_stdout, command.keep_stderr};
  int os_error = 0;
  auto spawned = spawn_child(spec, &os_error);
  if (!spawned) {
    result.spawn_errno = os_error;
    result.spawn_error = std::strerror(os_error);
    return result;
  }
  result.started = true;
  SpawnedChild child = *spawned;
  auto deadline = Clock::now() + command.time_limit;

  std::string_view pending = command.input ? std::string_view(*command.input) : std::string_view();
  // POLLOUT promises only some room, so a blocking write of a long input could stall here while
  // the child waits for its output to be read.
  if (child.stdin_fd >= 0) {
    ::fcntl(child.stdin_fd, F_SETFL, ::fcntl(child.stdin_fd, F_GETFL) | O_NONBLOCK);
    // Empty input still gets a pipe; closing it at once gives the child end of file.
    if (pending.empty()) close_fd(child.stdin_fd);
  }

  char buffer[65536];
  while (child.stdout_fd >= 0 || child.stderr_fd >= 0 || child.stdin_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    int out_at = -1, err_at = -1, in_at = -1;
    if (child.stdout_fd >= 0) out_at = n, fds[n++] = pollfd{child.stdout_fd, POLLIN, 0};
    if (child.stderr_fd >= 0) err_at = n, fds[n++] = pollfd{child.stderr_fd, POLLIN, 0};
    if (child.stdin_fd >= 0) in_at = n, fds[n++] = pollfd{child.stdin_fd, POLLOUT, 0};
    int wait = remaining_ms(deadline);
    if (wait == 0) {
      result.timed_out = true;
      break;
    }
    int got = ::poll(fds, n, wait);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (got == 0) continue;  // the deadline check above ends the loop
    auto drain = [&](int at, int& fd, std::string& into, bool is_out) {
      // Tests for any event, since a hang-up can come as POLLHUP without POLLIN; the read then
      // returns 0 and the descriptor is closed.
      if (at < 0 || fds[at].revents == 0) return;
      ssize_t r = ::read(fd, buffer, sizeof buffer);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) return;
      if (r <= 0) {
        close_fd(fd);
        return;
      }
      std::size_t take = static_cast<std::size_t>(r);
      if (is_out) {
        // With max_stdout 10 and 8 bytes kept, room is 2: a read of 5 appends 2 and sets
        // stdout_cut. The min keeps the unsigned subtraction from wrapping.
        std::size_t room = command.max_stdout - std::min(command.max_stdout, into.size());
        if (take > room) result.stdout_cut = true, take = room;
      }
      into.append(buffer, take);
    };
    drain(out_at, child.stdout_fd, result.stdout, true);
    drain(err_at, child.stderr_fd, result.stderr, false);
    if (in_at >= 0 && fds[in_at].revents != 0) {
      if ((fds[in_at].revents & (POLLERR | POLLHUP)) != 0) {
        close_fd(child.stdin_fd);  // the child stopped reading: a short input
      } else {
        ssize_t w = ::write(child.stdin_fd, pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) close_fd(child.stdin_fd);
      }
    }
  }
  close_fd(child.stdin_fd);
  close_fd(child.stdout_fd);
  close_fd(child.stderr_fd);

  if (!result.timed_out) {
    // The pipes are closed; the child is ending. Wait for it within the limit.
    if (auto st = wait_child_until(child.pid, deadline)) {
      result.exited = st->exited;
      result.code = st->code;
      return result;
    }
    result.timed_out = true;
  } else {
    signal_group(child.pid, SIGKILL);
    int status = 0;
    wait_own_child(child.pid, &status, 0);
  }
  // Reached only after a timeout: partial standard output is dropped, collected standard error
  // stays.
  result.stdout.clear();
  return result;
}

}  // namespace ax
