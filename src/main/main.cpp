// Program entry: prepares the process, starts the one asynchronous runtime
// (an io_context run on one thread per core, beside the listener's own
// connection threads; blocking work goes to the separate pool of
// common/blocking.hpp), runs the asynchronous main on it and
// ends the process with its status without waiting for tasks still running.

#include <csignal>
#include <cstdio>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/arguments.hpp"
#include "common/env.hpp"
#include "common/event_loop_thread.hpp"
#include "common/log.hpp"
#include "common/numbers.hpp"
#include "main/command_line.hpp"
#include "server/connection_threads.hpp"

namespace {

// A closed 0, 1 or 2 would be taken by the next file the host opens, and
// the host's messages would land in it: open them on /dev/null instead.
void reopen_closed_std_fds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (n >= 0 && n != fd) {
      ::dup2(n, fd);
      ::close(n);
    }
  }
}

// Every connection, socket and child's pipe takes a descriptor; the usual
// soft limit of 1024 is far below what the system allows this process.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// A large block (an answer, a file read whole, a message's pieces) gets
// pages of its own, given back the moment it is freed. Left to itself the
// allocator raises that bar to the largest block freed so far and keeps
// such blocks inside each thread's heap afterwards, where a trim cannot
// reach them: every blocking thread that once made a 27 MB answer would
// keep its 27 MB.
void give_large_blocks_back() {
  (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  reopen_closed_std_fds();
  raise_descriptor_limit();
  give_large_blocks_back();
  std::signal(SIGPIPE, SIG_IGN);

  auto args = ax::utf8_arguments(argc, argv);
  if (!args) {
    std::fprintf(stderr, "Error: argument %d is not valid UTF-8 text\n", args.error());
    return 2;
  }

  // One thread per core; PELORCAST_IO_THREADS (1 to 256) sets another
  // number, for measurements and tests.
  unsigned cores = ax::io_thread_count();
  int status = 1;
  try {
    // Never destroyed: the process ends with tasks still on it.
    auto& io = *new boost::asio::io_context(static_cast<int>(cores));
    auto& work = *new auto(boost::asio::make_work_guard(io));
    (void)work;
    std::promise<int> done;
    auto result = done.get_future();
    boost::asio::co_spawn(io, ax::run_command_line(std::move(*args)), [&done](std::exception_ptr ep, int code) {
      if (ep) {
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "Error: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "Error: unexpected failure\n");
        }
        code = 1;
      }
      done.set_value(code);
    });
    for (unsigned i = 0; i < cores; ++i) {
      std::thread([&io] {
        ax::EventLoopThreadMark loop_thread;
        for (;;) {
          try {
            io.run();
            return;
          } catch (const std::exception& e) {
            // A task's failure must not take the host down with it.
            std::fprintf(stderr, "Error: a task failed: %s\n", e.what());
          }
        }
      }).detach();
    }
    status = result.get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: could not start the runtime: %s\n", e.what());
    status = 1;
  }
  // Lines still queued go out first, unless their reader has stopped.
  (void)ax::flush_output_lines();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}
