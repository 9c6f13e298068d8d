// The event link's one shared object (`EventLinkState`): the records of the
// waits and subscriptions this host made at the event service, the
// deliveries and notes still to reach sessions, the acknowledgements still
// to reach the service, recent history for the screens, and the table of
// running per-space links.
//
// The saved tables live in `lumenpost.json` in the data folder: one compact
// object with exactly the members subs, pending, notes, seen, outbox, log,
// cards, in that order, rewritten whole after every change. Saves are
// serialised, and each writes the tables as they are when its write runs
// (what a save asked for meanwhile is in it): a snapshot taken earlier never
// replaces one taken later, nor one the stored tables joined. A
// file that exists but does not read as JSON is kept aside as
// `lumenpost.unreadable-<ms>.json` before the first save replaces it. A
// failed save is logged (once until a save works again, which is logged
// too); memory stays authoritative, and the tables are saved again every
// few seconds (kEventSaveRetryMs) until a save works, or by the next
// change's save; the save is owed meanwhile, and the host's stop tries it
// once more (common/write_behind.hpp).
//
// Thread safety: the tables are behind one lock (`lock_tables`), the links
// table behind a second (`links_mu`); both are held only for short steps
// that never wait, never together, never across a request, a file write or
// the start of a turn. The tables' lock is taken before the sessions store's
// and the running-sessions table's, never after.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/async_queue.hpp"
#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/spawned_task.hpp"

namespace ax {

class ConnectorState;
class SharedState;
class EventLinkState;

// One message out on a space's stream: a text frame, or a close frame
// with `text` as its reason.
struct LinkOutgoing {
  std::string text;
  std::optional<std::uint16_t> close_code;
};
using LinkSender = std::shared_ptr<AsyncQueue<LinkOutgoing>>;

// A space's running link task and, only while its stream is connected,
// the sending end of its outgoing queue.
struct SpaceLink {
  std::shared_ptr<SpawnedTask> task;
  LinkSender sender;
};

struct BatchTiming {
  std::int64_t first_at = 0;
  std::int64_t last_at = 0;
};
struct WakeFailures {
  std::int64_t last_failed_at = 0;
  std::int64_t first_failed_at = 0;
};

inline constexpr std::size_t kSeenKept = 2000;
inline constexpr std::size_t kLogKept = 200;
inline constexpr std::size_t kCardsKept = 400;
inline constexpr std::size_t kNotesKept = 20;
inline constexpr int kEventSaveRetryMs = 3000;

// The tables, all under the one tables' lock.
struct EventTables {
  std::deque<std::string> seen;                        // delivery ids received, oldest first
  std::deque<Json> log;                                // delivery outcomes, oldest first
  std::deque<Json> cards;                              // successful wakes, oldest first
  std::map<std::string, Json> subs;                    // subscription id -> wait record
  std::map<std::string, std::vector<Json>> pending;    // session id -> deliveries not yet taken
  std::map<std::string, BatchTiming> batch_timing;     // not saved
  std::map<std::string, Json> outbox;                  // delivery id -> outbox entry
  std::map<std::string, std::vector<Json>> notes;      // session id -> notes
  std::map<std::string, WakeFailures> wake_failures;   // not saved
  std::map<std::string, Json> space_status;            // space key -> link status; not saved
};

// The saved tables from the file's parsed value, member by member: `subs`
// and `outbox` objects taken whole, `pending` members that are non-empty
// arrays (each given a ready batch timing), `notes` members (a non-array
// as an empty list), `seen`'s texts, `log` and `cards` whole; anything of
// another type is empty.
EventTables read_event_tables(const Json& file);
// The seven members in their order.
Json event_tables_json(const EventTables& tables);
// The stored tables joined under `into`: what `into` holds wins; stored
// subscriptions, outbox entries and sessions' lists it lacks are added, a
// session's stored deliveries and notes go before its own, and the stored
// seen ids, log and cards before its own; the oldest go past what each
// keeps (kSeenKept, kLogKept, kCardsKept, kNotesKept a session).
void join_stored_event_tables(EventTables& into, EventTables stored);

// The body of a space's link task, given the state and its own copy of
// the space key.
using SpaceLinkRunner = std::function<Task<void>(std::shared_ptr<EventLinkState>, std::string space)>;

// How event deliveries reach sessions; each empty one is the host's own
// (the cross-machine sessions of the shared state).
struct EventWakeHooks {
  // "idle", "running" or "closed"; blocks (reads the sessions store).
  std::function<std::string(const std::string& session_id)> wake_state;
  // The session's live run state ({state, editor, approvals}), when it has one.
  std::function<std::optional<Json>(const std::string& session_id)> live_state;
  // Starts a turn with the prompt in the driver's name: the status and body.
  std::function<Task<std::pair<int, Json>>(std::string session_id, std::string prompt, Json driver)> start_turn;
};

struct EventLinkDeps {
  std::filesystem::path data_dir;
  std::shared_ptr<ConnectorState> connectors;
  std::weak_ptr<SharedState> shared;  // screens' announcements, sessions; skipped once gone
  boost::asio::any_io_executor ex;    // where link tasks and saves run
  SpaceLinkRunner run_link;           // none: run_lumenpost_link
  std::function<std::int64_t()> now;  // none: the wall clock (ms since the epoch)
  EventWakeHooks wake;
};

class EventLinkState : public std::enable_shared_from_this<EventLinkState> {
 public:
  // `file_problem`: why lumenpost.json, there, did not read (kept aside at
  // the first save). `file_left`: its read did not finish (a disk error, no
  // descriptor left): every save reads it again first, and writes nothing
  // until it reads; what it held then joins the tables.
  EventLinkState(EventLinkDeps deps, EventTables tables, std::optional<std::string> file_problem = std::nullopt,
                 bool file_left = false);
  ~EventLinkState();

  const std::filesystem::path& file_path() const { return file_; }
  ConnectorState& connectors() const { return *deps_.connectors; }
  const std::shared_ptr<ConnectorState>& connectors_handle() const { return deps_.connectors; }
  std::shared_ptr<SharedState> shared() const { return deps_.shared.lock(); }
  const boost::asio::any_io_executor& executor() const { return deps_.ex; }
  const SpaceLinkRunner& link_runner() const { return deps_.run_link; }
  // Milliseconds since the Unix epoch, by the deps' clock.
  std::int64_t now_ms() const;
  const EventWakeHooks& wake_hooks() const { return deps_.wake; }

  std::unique_lock<std::mutex> lock_tables() { return std::unique_lock(tables_mu_); }
  EventTables& tables() { return tables_; }  // under lock_tables()

  // The links table, under links_mu. An entry whose task has ended counts
  // as absent.
  std::mutex links_mu;
  std::map<std::string, SpaceLink> links;

  // Writes the file from the tables as they are now (save_event_link_state):
  // how the newest write that holds them went. A failure starts the retry.
  Task<Status> save();

 private:
  // Writes the tables as they are when the write runs, unless a write that
  // began after save `sequence` was asked for went first.
  Status write_snapshot(std::uint64_t sequence);
  // The tables' text, and in `through` the newest save it holds.
  std::string take_snapshot(std::uint64_t& through);
  void start_save_retry();

  EventLinkDeps deps_;
  std::filesystem::path file_;
  std::mutex tables_mu_;
  EventTables tables_;
  std::uint64_t snapshots_ = 0;  // under tables_mu_
  std::mutex save_mu_;
  std::uint64_t written_ = 0;       // under save_mu_: the newest snapshot written or tried
  Status newest_;                    // under save_mu_: how that write went
  std::optional<std::string> file_problem_;  // under save_mu_: keep the file aside first
  bool file_left_ = false;                   // under save_mu_: read the file again first
  std::atomic<bool> retrying_{false};
};

// Reads lumenpost.json (missing: empty tables; damaged: empty tables, kept
// aside at the first save; a read that did not finish: empty tables, the
// file read again at each save until it reads) and builds the state. Registering its callbacks
// and starting its links is `start_event_link`'s.
Task<std::shared_ptr<EventLinkState>> open_event_link_state(EventLinkDeps deps);

inline Task<Status> save_event_link_state(EventLinkState& state) { return state.save(); }

// Tells the screens that a session changed (a "session" store notice),
// when the host's shared state and its sessions store are still there.
void announce_session_change(const EventLinkState& state, const std::string& session_id);

}  // namespace ax
