// Port forwards: a port on 127.0.0.1 here whose every connection is
// carried to TCP port p of another computer, inside a WebSocket at
// /ws/port/<p> of the host there (port_socket.hpp is that side).
//
// An agent forward (`PortForward`) reaches its target (another host, or a
// machine reached through it) through its `ForwardConnector`; it counts
// the connections it carries at the moment, and its owner ends it with
// `stop`, which ends its listener and every connection. A connection whose
// socket cannot be opened is closed without a word. When accepting fails
// the listener ends; the connections it carries go on.
//
// The command-line forward (`run_cli_forward_listener`) carries each
// connection to the running host's socket at a URL, with the host's access
// token as a bearer header; nothing else shares that socket, so the
// connection is piped to it straight (tcp_pipe.hpp), with no queue between.
// Its socket too is given kForwardOpenLimit to open.
//
// Both ask for each direction's end on its own (port_ends.hpp): a program
// that shuts its sending side still gets the rest of the answer, and the
// connection closes once both sides have ended.
//
// Include only in the .cpp files that run forwards (it pulls in Asio's
// socket headers).
//
// Thread safety: a PortForward's members may be used from any thread;
// each listener and connection is a task on a strand of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/async_signal.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "remote_kit/socket.hpp"

namespace ax {

class SpawnedTask;

// The computer whose port is forwarded: a host, or a machine reached
// through it.
struct ForwardTarget {
  std::string host;
  std::optional<std::string> machine;
};

using OpenedPair = std::expected<remote_kit::OpenedSocket, std::string>;

// A forward's way to its target: opens a WebSocket at `path` there.
class ForwardConnector {
 public:
  virtual ~ForwardConnector() = default;
  virtual Task<OpenedPair> open(const ForwardTarget& target, std::string path) = 0;
  // Whether a new forward may go to the target: nothing, or the sentence
  // that says why not. Asked before anything is bound.
  virtual Task<std::optional<std::string>> check(const ForwardTarget& target) {
    (void)target;
    co_return std::nullopt;
  }
};

// How long a forwarded connection waits for its socket to open.
inline constexpr std::chrono::seconds kForwardOpenLimit{30};
// How long a removal waits for the forward's port to be let go.
inline constexpr std::chrono::seconds kForwardCloseLimit{5};

// The connections a forward carries now, shared with their tasks.
class ForwardCount {
 public:
  std::uint64_t value() const {
    std::lock_guard lock(mu_);
    return open_;
  }
  void add() {
    std::lock_guard lock(mu_);
    ++open_;
  }
  void remove() {
    std::lock_guard lock(mu_);
    if (open_ > 0) --open_;
  }

 private:
  mutable std::mutex mu_;
  std::uint64_t open_ = 0;
};

class PortForward {
 public:
  PortForward(ForwardTarget target, std::uint16_t port, std::uint16_t local, std::int64_t since,
              std::shared_ptr<ForwardConnector> connector);
  ~PortForward();
  PortForward(const PortForward&) = delete;
  PortForward& operator=(const PortForward&) = delete;

  const ForwardTarget& target() const { return target_; }
  std::uint16_t port() const { return port_; }    // on the other side
  std::uint16_t local() const { return local_; }  // here, on 127.0.0.1
  std::int64_t since() const { return since_; }   // ms since the Unix epoch
  const std::shared_ptr<ForwardConnector>& connector() const { return connector_; }
  std::uint64_t connections() const { return count_->value(); }
  const std::shared_ptr<ForwardCount>& count() const { return count_; }

  // Ends the listener and every connection it carries. The listener ends
  // on its own executor a moment later: `wait_closed` waits for its port.
  void stop();
  // The listener ended (accepting failed, or stop).
  bool listening() const;
  // Whether the listening socket was closed within `limit` (true at once
  // for a forward whose listener already ended).
  Task<bool> wait_closed(std::chrono::milliseconds limit) const;
  // Set once the listening socket is closed; for the listener's task.
  const std::shared_ptr<Watch<bool>>& closed() const { return closed_; }

  // For the listener: its own task, and each connection's.
  void set_listener(std::shared_ptr<SpawnedTask> task);
  void add_connection(std::shared_ptr<SpawnedTask> task);

 private:
  ForwardTarget target_;
  std::uint16_t port_;
  std::uint16_t local_;
  std::int64_t since_;
  std::shared_ptr<ForwardConnector> connector_;
  std::shared_ptr<ForwardCount> count_ = std::make_shared<ForwardCount>();
  std::shared_ptr<Watch<bool>> closed_ = std::make_shared<Watch<bool>>(false);
  mutable std::mutex tasks_mu_;
  std::shared_ptr<SpawnedTask> listener_;              // behind tasks_mu_
  std::vector<std::shared_ptr<SpawnedTask>> running_;  // behind tasks_mu_
  bool stopped_ = false;                               // behind tasks_mu_
};

// {"host", "machine" (null when absent), "port", "local", "connections",
// "since"}, in this order.
Json forward_json(const PortForward& forward);

// Binds 127.0.0.1:<local> (0: a free port) and starts the forward's
// listener on `ex`; the forward's `local` is the port bound. The failure
// is the system's sentence.
std::expected<std::shared_ptr<PortForward>, std::string> start_port_forward(
    boost::asio::any_io_executor ex, ForwardTarget target, std::uint16_t port, std::uint16_t local,
    std::shared_ptr<ForwardConnector> connector);

// Accepts connections until accepting fails, each carried by
// forward_connection as a task of the forward's.
Task<void> run_forward_listener(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<PortForward> forward);

// Carries one accepted connection to /ws/port/<port> on the target; counts
// itself out of `count` when it ends.
Task<void> forward_connection(boost::asio::ip::tcp::socket connection, ForwardTarget target, std::uint16_t port,
                              std::shared_ptr<ForwardConnector> connector, std::shared_ptr<ForwardCount> count);

// Accepts connections until accepting fails or the host refuses the token
// (it answers a connection's socket 401), each carried to the socket at
// `url` ("ws://" or "wss://") with "Authorization: Bearer <token>", each
// on a connection thread (server/connection_threads.hpp). A connection
// whose socket does not open for another reason (nothing listens there,
// no answer within kForwardOpenLimit, an answer that opens no socket) is
// closed and the listener goes on; `unreachable` gets why, once, and once
// again only after a socket opened in between.
enum class CliForwardEnd { accept_failed, token_refused };
using CliForwardUnreachable = std::function<void(const std::string& why)>;
Task<CliForwardEnd> run_cli_forward_listener(boost::asio::ip::tcp::acceptor listener, std::string url,
                                             std::string token, CliForwardUnreachable unreachable = {});

// Binds 127.0.0.1:<port> (0: a free port), close-on-exec.
std::expected<boost::asio::ip::tcp::acceptor, std::string> bind_forward_listener(boost::asio::any_io_executor ex,
                                                                                 std::uint16_t port);

}  // namespace ax
