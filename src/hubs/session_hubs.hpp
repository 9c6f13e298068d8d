// The live record of each followed session (`SessionHub`) and the table of
// them (`SessionHubs`): the screens that watch the session (each with its
// own unbounded queue, so a slow screen never holds up the fan-out), the
// session's last run value, whether its machine can be reached, and the
// release a minute after the last screen left.
//
// The hub hands every message as a JSON value; each screen's task writes it
// out itself.
//
// Thread safety: every member may be called from any thread; a hub's
// fields are read and changed under its lock, held for one operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/json.hpp"

namespace ax {

inline constexpr std::chrono::seconds kHubReleaseDelay{60};

// Where a hub hands a watcher its messages; false once the watcher is gone
// (it is then dropped from the list).
using HubWatcherSink = std::function<bool(const Json& message)>;

class SessionHub {
 public:
  explicit SessionHub(std::string session_id) : session_id_(std::move(session_id)) {}
  const std::string& session_id() const { return session_id_; }

  // Adds a watcher; gives its id (the raised counter).
  std::uint64_t add_watcher(HubWatcherSink sink);
  void remove_watcher(std::uint64_t id);
  std::size_t watcher_count() const;

  // Sends a copy to every watcher; watchers whose sink refuses are dropped.
  void broadcast(const Json& message);

  std::optional<Json> run_value() const;
  void set_run_value(std::optional<Json> run);
  // None while unknown.
  std::optional<bool> reachable() const;
  void set_reachable(std::optional<bool> reachable);

  bool closed() const;
  void close();
  // Raises the release generation; gives the new value.
  std::uint64_t raise_generation();
  std::uint64_t generation() const;

 private:
  std::string session_id_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::uint64_t, HubWatcherSink>> watchers_;
  std::uint64_t counter_ = 0;
  std::optional<Json> run_;
  std::optional<bool> reachable_;
  bool closed_ = false;
  std::uint64_t generation_ = 0;
};

class SessionHubs : public std::enable_shared_from_this<SessionHubs> {
 public:
  // Held in a shared_ptr: the idle checks keep only a weak handle.
  // `working` tells whether a session is working (its hub is then kept);
  // `start_link` starts the relay of a session on another machine (may be
  // empty).
  SessionHubs(boost::asio::any_io_executor ex, std::function<bool(const std::string& session_id)> working = {},
              std::function<void(std::shared_ptr<SessionHub>)> start_link = {},
              std::chrono::milliseconds release_delay = kHubReleaseDelay);

  // The registered hub unless it is closed; else a new one, registered.
  std::shared_ptr<SessionHub> get_or_make_session_hub(const std::string& session_id);
  std::shared_ptr<SessionHub> find_session_hub(const std::string& session_id) const;
  // Sends to the session's screens when it has a hub.
  void broadcast_to_session_screens(const std::string& session_id, const Json& message);
  void start_machine_link(const std::shared_ptr<SessionHub>& hub);
  // Raises the generation; after the release delay, releases the hub when
  // the generation is unchanged, nobody watches and the session is not
  // working.
  void start_idle_check(const std::shared_ptr<SessionHub>& hub);

 private:
  void release(const std::shared_ptr<SessionHub>& hub, std::uint64_t generation);

  boost::asio::any_io_executor ex_;
  std::function<bool(const std::string&)> working_;
  std::function<void(std::shared_ptr<SessionHub>)> start_link_;
  std::chrono::milliseconds release_delay_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<SessionHub>> hubs_;
};

}  // namespace ax
