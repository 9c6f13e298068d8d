#include "common/async_child.hpp"

#include <cerrno>
#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ax {

namespace asio = boost::asio;

AsyncChild::AsyncChild(asio::any_io_executor ex, SpawnedChild child) : ex_(ex), pid_(child.pid) {
  if (child.stdin_fd >= 0) in.emplace(ex, child.stdin_fd);
  if (child.stdout_fd >= 0) out.emplace(ex, child.stdout_fd);
  if (child.stderr_fd >= 0) err.emplace(ex, child.stderr_fd);
  int fd = open_pidfd(pid_);
  if (fd >= 0) pidfd_.emplace(ex, fd);
}

AsyncChild::~AsyncChild() {
  if (reaped_) return;
  kill_group();
  reap_in_background(pid_);
}

void AsyncChild::signal(int sig) const {
  if (!reaped_) signal_group(pid_, sig);
}

void AsyncChild::kill_group() const { signal(SIGKILL); }

Task<ExitStatus> AsyncChild::wait_exit() {
  if (pidfd_) {
    for (;;) {
      int status = 0;
      pid_t r = wait_own_child(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        co_return decode_wait_status(status);
      }
      if (r < 0) {
        reaped_ = true;  // not our child any more; nothing left to reap
        co_return ExitStatus{};
      }
      co_await pidfd_->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    }
  }
  pid_t pid = pid_;
  ExitStatus st = co_await run_blocking([pid] {
    int status = 0;
    return wait_own_child(pid, &status, 0) == pid ? decode_wait_status(status) : ExitStatus{};
  });
  reaped_ = true;
  co_return st;
}

Task<std::string> read_to_end(asio::posix::stream_descriptor& d, std::size_t limit) {
  std::string data;
  char buf[16384];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await d.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0 && data.size() < limit) data.append(buf, std::min(n, limit - data.size()));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      d.close(ec);
      co_return data;
    }
  }
}

}  // namespace ax
