/*
 * Starts a host as a child with three pipes and reads its output in the test's own thread. The
 * constructor builds the environment and command line and keeps the descriptors; from then on pump
 * is the one place that reads the pipes, filling a buffer for output and one for errors. The
 * waiting methods call pump in a loop until a line, an exit or a deadline comes, so nothing is
 * read between calls. wait_ready must succeed before port() is of use. The two free functions use
 * plain loopback sockets and share no state with the class.
 */
#include "support/host_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "common/env.hpp"
#include "common/process.hpp"
#include "support/test_support.hpp"

namespace ax::test {

HostProcess::HostProcess(const std::map<std::string, std::string>& extra_env, std::vector<std::string> args,
                         const std::vector<std::string>& unset, const HostLauncher& launcher) {
  // The order decides: removal comes before the additions, so a name in both `unset` and
  // `extra_env` reaches the host with the value from `extra_env`.
  auto env = process_env_map();
  for (const auto& name : unset) env.erase(name);
  for (const auto& [k, v] : extra_env) env[k] = v;
  // A signed-in host syncs with the relay; a test that brings no stand-in
  // points it at a loopback port where nothing listens, never outside.
  env.try_emplace("PELORCAST_RELAY", "http://127.0.0.1:9");
  std::string program = host_binary().string();
  // The launcher takes the program's place and the host becomes its argument. With argv
  // {"prlimit", "--nofile=64"} and args {"--x"}, prlimit is started with "--nofile=64", the host's
  // path, "--x".
  if (!launcher.argv.empty()) {
    std::vector<std::string> all(launcher.argv.begin() + 1, launcher.argv.end());
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    program = launcher.argv.front();
    args = std::move(all);
  }
  SpawnSpec spec{.program = program, .args = std::move(args), .environment = env, .pipe_stdin = true};
  auto child = spawn_child(spec);
  if (!child) throw std::runtime_error(child.error().message);
  pid_ = child->pid;
  in_ = child->stdin_fd;
  out_ = child->stdout_fd;
  errfd_ = child->stderr_fd;
}

HostProcess::~HostProcess() {
  // Once wait_exit has stored a code the pid is reaped and may belong to another process, so it is
  // not signalled again. The negative pid reaches the whole group, and waitpid leaves no zombie
  // behind.
  if (!code_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, errfd_}) {
    if (fd >= 0) ::close(fd);
  }
}

// One poll and at most one read of 4096 bytes from each pipe. Both are read whichever one the
// caller waits for, since a host blocked on a full error pipe would never write its next output
// line. A closed pipe is -1 here, which poll ignores.
void HostProcess::pump(int timeout_ms) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {errfd_, POLLIN, 0}};
  int n = ::poll(fds, 2, timeout_ms);
  if (n <= 0) return;
  char buf[4096];
  for (int i = 0; i < 2; ++i) {
    // A hang-up can come without POLLIN; the read must still happen, as its 0 is what marks the
    // pipe as ended.
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
    if (r > 0) {
      (i == 0 ? out_buf_ : err_buf_).append(buf, static_cast<std::size_t>(r));
    } else if (r == 0) {
      ::close(fds[i].fd);
      if (i == 0) {
        out_ = -1;
        out_closed_ = true;
      } else {
        errfd_ = -1;
      }
    }
  }
}

// Lines already buffered are given first, even with no time left or the pipe closed. Text after
// the last "\n" is not given as a line; it stays in the buffer.
std::optional<std::string> HostProcess::read_line(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = out_buf_.find('\n'); nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (out_closed_ || left.count() <= 0) return std::nullopt;
    // Waits in slices: 2500 ms left polls for 100, 40 ms left for 40. Each arrival ends the poll
    // early and the buffer is searched again.
    pump(static_cast<int>(std::min<long>(left.count(), 100)));
  }
}

// One deadline covers all lines together, as each read_line gets only the time still left. Lines
// skipped on the way are gone for later readers.
std::optional<std::string> HostProcess::read_line_starting(std::string_view prefix, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = read_line(left);
    if (!line) return std::nullopt;
    if (line->starts_with(prefix)) return line;
  }
}

std::optional<std::string> HostProcess::wait_ready(std::chrono::milliseconds limit) {
  auto line = read_line_starting("PELORCAST_READY ", limit);
  if (!line) return std::nullopt;
  // 16 is the length of "PELORCAST_READY " with its space.
  std::string url = line->substr(16);
  auto colon = url.find(':', 7);
  if (colon != std::string::npos) port_ = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
  return url;
}

// A pipe may take only part of the text, so the loop goes on with the rest. A failed write ends
// it, and the caller is not told.
void HostProcess::write_stdin(std::string_view text) {
  while (!text.empty() && in_ >= 0) {
    ssize_t n = ::write(in_, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The host sees the end of its input. The -1 keeps write_stdin and the destructor off a descriptor
// number that may be in use again.
void HostProcess::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Reaches the host's process alone, not its group as the destructor does.
void HostProcess::signal(int sig) {
  if (!code_) ::kill(pid_, sig);
}

// Pumps between checks, so a host with much left to write can finish and exit. The code is kept: a
// later call skips the wait and gives the same one.
std::optional<int> HostProcess::wait_exit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!code_) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pump(20);
  }
  // Drain what is left; a grandchild holding the pipes must not hold us up.
  auto drain_until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while ((out_ >= 0 || errfd_ >= 0) && std::chrono::steady_clock::now() < drain_until) pump(50);
  return code_;
}

const std::string& HostProcess::err() {
  // Takes in what one read can get without waiting. The reference is to the live buffer, which
  // later calls extend.
  if (errfd_ >= 0) pump(0);
  return err_buf_;
}

std::optional<PlainResponse> http_request(std::uint16_t port, std::string_view method, std::string_view target,
                                          std::string_view body, std::string_view extra_headers,
                                          std::chrono::seconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // The limit holds for each recv, not for the whole answer: one that keeps sending may take
  // longer in all.
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                    "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                    std::string(extra_headers) + "\r\n" + std::string(body);
  std::string_view rest = req;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    // No return here: a server may answer and close before it has read the whole request, and that
    // answer is still read below.
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The head first; then the body read straight into its own string (one
  // reservation at its length when the head gives one), never copied.
  std::string head;
  std::string body_bytes;
  {
    char buf[16384];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      head.append(buf, static_cast<std::size_t>(n));
      if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
        // A recv may bring the first body bytes along with the head. They move to the body, and
        // the head is cut before its blank line.
        body_bytes.assign(head, end + 4);
        head.resize(end);
        break;
      }
    }
  }
  // 12 characters reach the end of the status in "HTTP/1.1 200"; the status itself starts at 9,
  // where atoi reads it below.
  if (head.size() < 12 || !head.starts_with("HTTP/")) {
    ::close(fd);
    return std::nullopt;
  }
  // A header's value by its name, without regard to case; none when absent.
  auto header = [&head](std::string_view name) -> std::optional<std::string> {
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      // The last header line has no "\r\n" after the cut above, so its end is the end of the head.
      const std::size_t start = at + 2, end = std::min(head.find("\r\n", start), head.size());
      const std::string_view line(head.data() + start, end - start);
      if (line.size() > name.size() && line[name.size()] == ':' &&
          std::equal(name.begin(), name.end(), line.begin(),
                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                 std::tolower(static_cast<unsigned char>(b)); })) {
        std::string_view value = line.substr(name.size() + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        return std::string(value);
      }
      at = end == head.size() ? std::string::npos : end;
    }
    return std::nullopt;
  };
  const auto length = header("Content-Length");
  if (length) {
    const std::size_t want = std::strtoull(length->c_str(), nullptr, 10);
    const std::size_t had = body_bytes.size();
    if (had < want) {
      // Reads behind the `had` bytes already there and returns the count reached, so a body cut
      // short has its true length and no filler.
      body_bytes.resize_and_overwrite(want, [&](char* bytes, std::size_t) {
        std::size_t at = had;
        for (ssize_t n; at < want && (n = ::recv(fd, bytes + at, want - at, 0)) > 0;) at += static_cast<std::size_t>(n);
        return at;
      });
    }
  } else {
    // With no length, the close asked for in the request marks the end; chunked answers without a
    // length come this way too.
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) body_bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A chunked body is given as its bytes, the chunks joined.
  if (auto coding = header("Transfer-Encoding"); coding && coding->find("chunked") != std::string::npos) {
    // For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, the data starts at 3, and the next
    // size line is at 3 + 5 + 2 = 10, where 0 ends the loop. A chunk whose bytes did not all come
    // is left out.
    std::string joined;
    std::size_t at = 0;
    while (at < body_bytes.size()) {
      const std::size_t line_end = body_bytes.find("\r\n", at);
      if (line_end == std::string::npos) break;
      const std::size_t size = std::strtoull(body_bytes.c_str() + at, nullptr, 16);
      at = line_end + 2;
      if (size == 0 || at + size > body_bytes.size()) break;
      joined.append(body_bytes, at, size);
      at += size + 2;
    }
    body_bytes = std::move(joined);
  }
  PlainResponse r;
  r.status = std::atoi(head.c_str() + 9);
  r.headers = std::move(head);
  r.body = std::move(body_bytes);
  return r;
}

// Port 0 in the bind lets the system choose; getsockname then writes the chosen one into `addr`.
// `port` is left as it was on failure.
int listen_on_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace ax::test
