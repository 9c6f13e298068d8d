// The built ax-host run as a child for a test: its standard input, output
// and error as pipes, lines read with time limits, signals, exit status.
// The child runs in its own process group; the destructor kills that group
// when the host is still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ax::test {

// A program that runs before the host (prlimit and its arguments, say):
// it is given the host's path and arguments after its own and must replace
// itself with the host.
struct HostLauncher {
  std::vector<std::string> argv;
};

// The variables of this process's environment a host is started without
// unless the test names others.
inline const std::vector<std::string> kHostUnsetByDefault = {"PORT", "PELORCAST_SHELL", "PELORCAST_EXIT_WITH_STDIN",
                                                             "PELORCAST_INSECURE_LAN", "PELORCAST_LAN"};

class HostProcess {
 public:
  // Starts ax-host (with `args`) in this process's environment plus
  // `extra_env`; variables named in `unset` are removed; through the
  // launcher when it names one. PELORCAST_RELAY, unless given, names a
  // loopback port where nothing listens.
  explicit HostProcess(const std::map<std::string, std::string>& extra_env, std::vector<std::string> args = {},
                       const std::vector<std::string>& unset = kHostUnsetByDefault, const HostLauncher& launcher = {});
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of standard output (without "\n"), nullopt at its end or
  // when `limit` passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next line that starts with `prefix`, skipping others.
  std::optional<std::string> read_line_starting(std::string_view prefix,
                                                std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The "PELORCAST_READY <url>" line's URL, and the port in it.
  std::optional<std::string> wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(15));
  std::uint16_t port() const { return port_; }

  void write_stdin(std::string_view text);
  void close_stdin();
  void signal(int sig);

  // The exit code (-1 when ended by a signal), nullopt when still running
  // after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Everything the host wrote to standard error so far.
  const std::string& err();

 private:
  void pump(int timeout_ms);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, errfd_ = -1;
  std::string out_buf_, err_buf_;
  bool out_closed_ = false;
  std::optional<int> code_;
  std::uint16_t port_ = 0;
};

// A plain HTTP/1.1 request to 127.0.0.1:<port>; gives the status, the head
// and the body (read into its own string as it comes, up to its
// Content-Length or the close; a chunked body with its chunks joined), or
// nullopt when the connection fails or no byte comes within `limit` (long
// polls give more).
struct PlainResponse {
  int status = 0;
  std::string headers;
  std::string body;
};
std::optional<PlainResponse> http_request(std::uint16_t port, std::string_view method, std::string_view target,
                                          std::string_view body = {}, std::string_view extra_headers = {},
                                          std::chrono::seconds limit = std::chrono::seconds(30));

// A TCP socket listening on a free loopback port (the descriptor; the port
// through `port`), -1 on failure. The caller closes it.
int listen_on_loopback(std::uint16_t& port);

}  // namespace ax::test
