// The live record of each followed session (`SessionHub`) and the table of
// them (`SessionHubs`): the screens that watch the session (each with its
// own unbounded queue, so a slow screen never holds up the fan-out), the
// session's last run value, the link to the host that runs the session
// (its socket, generation and flags; vq/machine_link drives it), whether
// that host can be reached, and the release a minute after the last
// screen left.
//
// The hub hands every message as a JSON value; each screen's task writes it
// out itself. The run's streaming text is the exception: each "partial"
// message carries the whole text so far, so the hub keeps only the newest
// (its text made once) and wakes the screens with kPartialWake; a screen
// that fell behind sends the newest text once instead of every one it
// missed.
//
// The run value's setters mirror the run as its host's stream reports it:
// each does its whole change under the hub's lock; a value that is not an
// object (none, or another kind of JSON) counts as an empty object for the
// member setters.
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

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "common/shared_text.hpp"

namespace ax {

class WebSocketConnection;

inline constexpr std::chrono::seconds kHubReleaseDelay{60};

// How long a hub nobody watches is kept: VQ_HUB_RELEASE_MS when it is a
// whole number of milliseconds (tests shorten it), else kHubReleaseDelay.
std::chrono::milliseconds hub_release_delay();

// Where a hub hands a watcher its messages; false once the watcher is gone
// (it is then dropped from the list).
using HubWatcherSink = std::function<bool(const Json& message)>;

// What a watcher is handed when the run's streaming text changed: it takes
// the newest text with `SessionHub::partial_after` (is_partial_wake tells
// the wake from the host's own messages, which always carry `text`).
inline const Json kPartialWake = Json{{"t", "partial"}};
bool is_partial_wake(const Json& message);

// The link of a hub to the host that runs its session, read and changed
// under the hub's lock (`SessionHub::with_link`).
struct HubLink {
  std::shared_ptr<WebSocketConnection> socket;  // the sending half, or none
  std::string follows;                          // the host's session id the socket was opened for
  std::uint64_t generation = 0;                 // raised at each restart and at the close
  bool connecting = false;
  bool retry_pending = false;
  bool closed = false;             // the hub was closed; nothing reconnects
  std::optional<bool> connected;   // none until the first attempt ended
  bool loopback = false;           // the session runs on this computer: its host is this one
  // The session's machine was removed: what its screens are told of it.
  // Nothing links again.
  std::optional<std::string> removed;
  // Messages sent to the host for a turn (every one begun, and those not
  // answered yet), and both as they were when this link began opening: a
  // "norun" on this link says nothing of the run of a message sent since.
  std::uint64_t turn_sends = 0;
  std::uint32_t turn_sends_open = 0;
  std::uint64_t sends_at_opening = 0;
  bool send_open_at_opening = false;
  bool turn_sent_since_opening() const { return turn_sends != sends_at_opening || send_open_at_opening; }
};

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

  // Keeps the run's newest "partial" message (its compact text), numbered
  // from 1, and wakes every watcher with kPartialWake.
  void set_partial(SharedText message);
  // The newest partial message when its number is above `seen` (which then
  // takes that number); none when the watcher has sent it already.
  SharedText partial_after(std::uint64_t& seen) const;
  // The streaming text is over (a new turn began, or the reply's entry
  // landed): a screen joining now is sent none.
  void clear_partial();

  std::optional<Json> run_value() const;
  void set_run_value(std::optional<Json> run);
  // The run status as the host's stream reports it: null makes it none.
  void set_run_status(const Json& value);
  // `state`, `editor` and `sessionId` set; `queued` only when given.
  void set_run_state(Json state, Json editor, Json session_id, std::optional<Json> queued);
  void set_run_queue(Json queue, Json queued);
  void set_run_mcp(Json mcp);
  // Appended to `approvals`; dropped while there is no run status.
  void add_run_approval(Json approval);
  // Every approval whose `id` equals `id` as a JSON value goes (without an
  // id: those that have none); nothing while there is no run status.
  void remove_run_approval(const std::optional<Json>& id);

  // The stored status the session's mirror worked out from its host's
  // last report, with the count of such reports and of those that ended a
  // turn: a turn's start that wrote its status meanwhile sees whether the
  // host has spoken since.
  struct MirroredStatus {
    std::uint64_t reports = 0;
    std::uint64_t turn_ends = 0;
    std::optional<std::string> status;
    // What the last turn's own end made of the session ("idle", "failed",
    // "stopped"), though the run went straight on to the next turn.
    std::optional<std::string> last_turn_end;
  };
  // `turn_end`: the report ended a turn, which left the session so.
  void note_mirrored_status(std::string status, std::optional<std::string> turn_end);
  MirroredStatus mirrored_status() const;

  // A report of the host's run, as the mirror tells a person's Stop of it:
  // the turn works (busy, an approval asked or answered), a turn ended
  // (its result), the end the host marks as cut by a Stop, the run went
  // idle, or no turn can be under way any more (the run's exit, no run,
  // or a fresh look at the run that finds it not busy).
  enum class TurnReport { works, ended, cut_end, idles, over };
  struct TurnVerdict {
    bool begins = false;  // a turn began: the first report that it works since the last end
    bool held = false;    // the report leaves the session "stopped"
    // The run went idle with no end of the turn that began since (it only
    // waited for messages claude had not taken, which then came back):
    // the last turn's end still speaks for the session.
    bool empty = false;
  };
  // A Stop holds the session "stopped" for the turn it cut and no other:
  // while its hold stands (note_stop_answered) every report is held, until
  // the cut turn's end or the run's. While a stop is under way, before its
  // write, an end is held unless the cut turn's end, or a turn that began
  // since the stop, came first: that later turn speaks for the session.
  TurnVerdict note_turn_report(TurnReport report);
  // A fresh look at the run (its "run" message) whose key is `run_key`: a
  // hold on another run's turn is let go.
  void note_run_seen(const std::string& run_key);

  // A person's Stop under way, from before the host is asked to interrupt
  // the turn until the stop has written "stopped" (or was refused).
  void begin_stop();
  void end_stop();
  // The host answered the stop: it cut the turn under way of the run
  // `run_key` (`cut`; that turn's end is marked), or it had none to cut.
  // Whether the stop writes "stopped": not once the cut turn's end was
  // mirrored (that end was written "stopped"; a later turn may run now),
  // nor, when nothing was cut, once a turn began since the stop. When the
  // cut turn's end is still to come, the stop's hold stands until it.
  bool note_stop_answered(bool cut, std::string run_key);
  // Held on the blocking pool from a read of the stored status to its
  // write: the mirror's messages and a stop's write go one at a time.
  [[nodiscard]] std::unique_lock<std::mutex> hold_status();

  // A message for a turn goes to the session's host (HubLink's counts),
  // until end_turn_send.
  void begin_turn_send();
  void end_turn_send();

  // None while unknown: the link's `connected`.
  std::optional<bool> reachable() const;
  // Whether another machine's host is reached, as a session's list item
  // says it: the link's `connected`, none for a session of this computer.
  std::optional<bool> machine_reached() const;
  void set_reachable(std::optional<bool> reachable);

  // Runs `f` on the link under the hub's lock; `f` must not wait.
  template <class F>
  decltype(auto) with_link(F&& f) {
    std::lock_guard lock(mu_);
    return f(link_);
  }
  std::uint64_t link_generation() const;
  // Takes the socket (closing it with 1000) and raises the link
  // generation: a reader of the old socket stops acting.
  void drop_link();
  // The session's machine was removed: the link dropped for good, not
  // connected, with what the screens are told (`message`). True the first
  // time only.
  bool mark_machine_removed(std::string message);
  // That message once marked; none before.
  std::optional<std::string> machine_removed() const;

  bool closed() const;
  // Closed for good: the flag, both generations raised, the socket closed
  // with 1000. Gives that socket (none when there was none).
  std::shared_ptr<WebSocketConnection> close();
  // Raises the release generation; gives the new value.
  std::uint64_t raise_generation();
  std::uint64_t generation() const;

 private:
  std::string session_id_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::uint64_t, HubWatcherSink>> watchers_;
  std::uint64_t counter_ = 0;
  Json& run_object_locked();

  std::optional<Json> run_;
  SharedText partial_;
  std::uint64_t partial_number_ = 0;
  MirroredStatus mirrored_;
  // The turns of the host's run as reported: one is open from its first
  // report that it works to its end; counts of those begun and of the ends
  // marked cut, and both as they were when the last stop began.
  bool turn_open_ = false;
  std::uint64_t turns_begun_ = 0;
  std::uint64_t cut_ends_ = 0;
  std::uint64_t begun_at_stop_ = 0;
  std::uint64_t cut_ends_at_stop_ = 0;
  std::uint32_t stops_ = 0;
  // A stop's hold: the key of the run whose cut turn's end is to come
  // (empty when the host did not say).
  std::optional<std::string> stop_hold_;
  std::mutex status_mu_;
  HubLink link_;
  std::uint64_t generation_ = 0;
};

// A mark on a hub for as long as this lives, or until end(): `Begin` when
// made, `End` once. Without a hub, nothing.
template <void (SessionHub::*Begin)(), void (SessionHub::*End)()>
class HubMark {
 public:
  explicit HubMark(std::shared_ptr<SessionHub> hub) : hub_(std::move(hub)) {
    if (hub_) (hub_.get()->*Begin)();
  }
  HubMark(const HubMark&) = delete;
  HubMark& operator=(const HubMark&) = delete;
  ~HubMark() { end(); }
  const std::shared_ptr<SessionHub>& hub() const { return hub_; }
  void end() {
    if (hub_) (hub_.get()->*End)();
    hub_.reset();
  }

 private:
  std::shared_ptr<SessionHub> hub_;
};
using StopUnderWay = HubMark<&SessionHub::begin_stop, &SessionHub::end_stop>;
using TurnSendUnderWay = HubMark<&SessionHub::begin_turn_send, &SessionHub::end_turn_send>;

class SessionHubs : public std::enable_shared_from_this<SessionHubs> {
 public:
  // Held in a shared_ptr: the idle checks keep only a weak handle.
  // `working` tells whether a session is working (its hub is then kept;
  // it may block: it runs on the blocking pool); `start_link` starts the
  // link of a session to its host (may be empty).
  SessionHubs(boost::asio::any_io_executor ex, std::function<bool(const std::string& session_id)> working = {},
              std::function<void(std::shared_ptr<SessionHub>)> start_link = {},
              std::chrono::milliseconds release_delay = kHubReleaseDelay);

  // The hooks of the service that starts after the table (the
  // cross-machine sessions); `sleep` (may be empty: a timer) waits out
  // the release delay, so tests drive the clock.
  void set_hooks(std::function<bool(const std::string& session_id)> working,
                 std::function<void(std::shared_ptr<SessionHub>)> start_link,
                 std::function<Task<void>(std::chrono::milliseconds)> sleep = {});

  // The registered hub unless it is closed; else a new one, registered.
  std::shared_ptr<SessionHub> get_or_make_session_hub(const std::string& session_id);
  std::shared_ptr<SessionHub> find_session_hub(const std::string& session_id) const;
  // Sends to the session's screens when it has a hub.
  void broadcast_to_session_screens(const std::string& session_id, const Json& message);
  void start_machine_link(const std::shared_ptr<SessionHub>& hub);
  // The present link dropped, then a new one started.
  void restart_machine_link(const std::shared_ptr<SessionHub>& hub);
  // Closes the hub for good and takes it out of the table (only when the
  // table still holds this very hub).
  void close_machine_link(const std::shared_ptr<SessionHub>& hub);
  // Every hub closed so and the table emptied (the host's stop): the
  // streams relayed from other hosts close with 1000. Gives the sockets
  // closed, whose closes are still on their way (WebSocketConnection::ended).
  std::vector<std::shared_ptr<WebSocketConnection>> close_all_machine_links();
  // Raises the generation; after the release delay, releases the hub when
  // the generation is unchanged, nobody watches and the session is not
  // working.
  void start_idle_check(const std::shared_ptr<SessionHub>& hub);

 private:
  struct Hooks {
    std::function<bool(const std::string&)> working;
    std::function<void(std::shared_ptr<SessionHub>)> start_link;
    std::function<Task<void>(std::chrono::milliseconds)> sleep;
  };
  std::shared_ptr<const Hooks> hooks() const;
  static Task<void> idle_check(std::weak_ptr<SessionHubs> weak, std::shared_ptr<SessionHub> hub,
                               std::uint64_t generation);

  boost::asio::any_io_executor ex_;
  std::chrono::milliseconds release_delay_;
  mutable std::mutex hooks_mu_;
  std::shared_ptr<const Hooks> hooks_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<SessionHub>> hubs_;
};

}  // namespace ax
