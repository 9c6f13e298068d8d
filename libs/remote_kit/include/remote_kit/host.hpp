// The remote host: the library's one object on the computer's side.
//
// It holds this computer's long-term key, the host state (paired screens,
// relay registration, remembered decisions, the remote-access switch) and
// the screen log, each behind its own lock, and stores them through the
// `StateStore` it was started with. The relay connection, pairing and the
// channels build on it.
//
// A change of the state or the log is made in memory and its save asked
// for (`save_host_state`, and the log's functions below); the saves run on
// the blocking pool behind the changes, one at a time for each of the two,
// each taking the newest copy (common/write_behind.hpp). So nothing that
// handles the relay's messages on an event-loop thread waits for a disk.
//
// Thread safety: every member below that can change is guarded by its own
// mutex, held only for short steps and never across a store call. Order
// when two are needed: link before a channel's locks before log; state is
// never held together with link or log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/broadcast.hpp"
#include "common/http_client.hpp"
#include "common/reader_hold.hpp"
#include "common/write_behind.hpp"
#include "remote_kit/crypto.hpp"
#include "remote_kit/link.hpp"
#include "remote_kit/state.hpp"

namespace ax::remote_kit {

class RequestHandler;  // loopback.hpp

// A screen gave itself a new name (PUT /_remote/screen); `first`: it had
// no signing key yet, as right after pairing.
struct ScreenRenamed {
  std::string id;
  std::string name;
  std::string previous;
  bool first = false;
};

struct RemoteHostConfig {
  std::string relay_url;  // the relay's web API base, e.g. "<base>/v1/remote"
  std::string product = "pelorcast";
  std::string computer_name;
  std::string platform = "linux";
  std::chrono::nanoseconds pairing_timeout = std::chrono::seconds(300);
  std::uint64_t decision_max_age_ms = 600'000;
  std::uint64_t log_limit = 1000;  // 0 counts as 1
  std::uint64_t pending_limit = 20;
  bool list_screens_remotely = true;
  bool revoke_remotely = true;
  bool push_notifications = true;
  // How long a push waits for the relay's answer.
  std::chrono::milliseconds push_timeout{20'000};
  bool start_off = false;  // a state made at this start begins switched off
  // The relay connection begins stopped: nothing is tried before
  // resume_relay_link.
  bool start_stopped = true;
  // The person's ticket for registration and connection; none: nobody is
  // ever signed in.
  TicketSource ticket_source;
  std::shared_ptr<StateStore> store;
  // Answers the relayed requests outside "/_remote" and opens the streams;
  // none: such requests are answered 503 "starting", streams refused.
  std::shared_ptr<RequestHandler> handler;
  // Where each relayed request outside "/_remote" runs, asked for each
  // (the host spreads them over its connection threads; the relay
  // connection's own is asked past once); the relay connection's executor
  // when empty.
  std::function<boost::asio::any_io_executor()> request_executor;
  // The wall clock in Unix milliseconds; now_unix_millis when empty.
  std::function<std::int64_t()> clock;
  // The clock of the relay connection's waits; the steady clock when empty.
  std::shared_ptr<RelayClock> relay_clock;
};

// How many streams all screens together may keep open: a quarter of the
// process's descriptor limit (as it is when the remote host is made), for
// each takes two (its local
// socket and the host's end of it), so half the descriptors stay for this
// computer's own screens and the host's other work.
std::size_t relayed_stream_room();

struct RemoteHost : std::enable_shared_from_this<RemoteHost> {
  ~RemoteHost();  // lets a connection task waiting at its gate end

  RemoteHostConfig config;
  KeyPair key;  // fixed for the run

  // The relay connection (relay.hpp), behind its own lock.
  struct LinkSlot {
    std::mutex mutex;
    RelayLink value;
  } link;
  // What the library tells the rest of the host; room for 256.
  BroadcastChannel<HostEvent> events{256};
  // Screens' own renames; room for 64.
  BroadcastChannel<ScreenRenamed> renames{64};
  // Wakes the relay connection task (relay.hpp).
  std::shared_ptr<WakeSignal> wake = std::make_shared<WakeSignal>();
  // Requests to the relay's web API; each has a 20 s limit.
  std::shared_ptr<HttpClient> http;

  struct StateSlot {
    std::mutex mutex;
    HostState value;
  } state;

  struct LogSlot {
    std::mutex mutex;
    std::vector<LogEntry> entries;  // oldest first
    // The stored log did not load at the start: it is read again before
    // the next save and joined, this run's entries after it. The run's
    // first id is then the moment it began, past any stored one.
    bool unread = false;
    std::uint64_t first_id = 1;
  } log;

  // The saves of the state and of the log through the store, each written
  // behind its changes (start_remote_host makes them).
  std::unique_ptr<WriteBehind> state_saves;
  std::unique_ptr<WriteBehind> log_saves;

  struct NameSlot {
    std::mutex mutex;
    std::string value;
  } name;

  // Ids of the screens that have a channel whose handshake completed; set
  // by the channel code. Empty: none online.
  std::function<std::vector<std::string>()> online_screens;
  // Where the streams and the "/_remote" requests run their tasks: the
  // relay connection's executor (start_relay_connection sets it before the
  // task starts); the other requests run where config.request_executor
  // says.
  boost::asio::any_io_executor executor;
  // The generation counter of every channel stream of this host.
  std::atomic<std::uint64_t> stream_generation{0};
  // The streams of every screen, one each while its task runs
  // (streams.hpp): at most relayed_stream_room().
  std::shared_ptr<ReaderHold> streams = std::make_shared<ReaderHold>(relayed_stream_room());
  // What all the channels park while their messages wait for room in the
  // host's budget for trees (channel.hpp), and within it what the channels
  // no screen has proven its own park together (start_remote_host makes
  // both).
  std::shared_ptr<ReaderHold> parked;
  std::shared_ptr<ReaderHold> unproven_parked;

  std::int64_t now() const { return config.clock ? config.clock() : now_unix_millis(); }
};

// Loads the state (or makes and saves a new one with a new key), loads the
// log and closes entries left open with "host stopped" (a log that does not
// load is read again before its next save, which keeps it beside this
// run's entries, or fails while it still does not). Errors: the store's
// load or save error, or "the stored host key does not load: " followed by
// "no jwk", "no pub" or the key import's reason; nothing is written then.
// Calls the store synchronously: run it where blocking is allowed.
KitResult<std::shared_ptr<RemoteHost>> start_remote_host(RemoteHostConfig config);

// hostId of the stored registration; nullopt when none or empty.
std::optional<std::string> host_id(RemoteHost& host);
std::string current_computer_name(RemoteHost& host);
void set_computer_name(RemoteHost& host, std::string name);

// Asks for the state to be stored: the copy is taken under its lock and
// written on the blocking pool after the call returns. A failure keeps the
// change in memory, and the next save that succeeds writes it.
void save_host_state(RemoteHost& host);
// Waits, holding no thread, until every save of the state and the log
// asked for before the call has been written (the host's stop, routes
// that answer once their change is kept). The failure, when one of those
// saves failed: "not_saved" with a sentence naming what was not kept and
// why, the state's before the log's.
Task<Status> host_saves_written(RemoteHost& host);
// The saves asked for so far, for a route that waits only for those its
// change asked for (host_saves_since: success at once when it asked for
// none).
struct HostSaveMark {
  std::uint64_t state = 0;
  std::uint64_t log = 0;
};
HostSaveMark host_save_mark(RemoteHost& host);
Task<Status> host_saves_since(RemoteHost& host, HostSaveMark mark);
// host_saves_written for a thread outside the blocking pool (tests).
Status wait_for_host_saves(RemoteHost& host);
// Asks for the log to be stored, as save_host_state does for the state.
void save_host_log(RemoteHost& host);

// Appends a log entry ("connectedAt" now, open, no outcome), cuts the log to
// the limit and asks for it to be saved; gives the new entry's id.
std::uint64_t add_log_entry(RemoteHost& host, std::string kind, std::string screen, std::string screen_name,
                            Json info);
// Sets the outcome if it has none yet, and the end time when `finish` and
// none is set; asks for the log to be saved. An unknown id changes nothing.
void end_log_entry(RemoteHost& host, std::uint64_t id, std::string_view outcome, bool finish);
// Up to `limit` entries, newest first.
std::vector<LogEntry> recent_log(RemoteHost& host, std::size_t limit);

struct ScreenSummary {
  std::string id, name, platform;
  std::int64_t paired_at = 0;
  std::optional<std::int64_t> last_seen;
  bool online = false;
  bool signing = false;
  std::optional<std::string> push;  // the push registration's platform
};

std::vector<ScreenSummary> list_screens(RemoteHost& host);
// Each summary's keys, then "self": whether it is `caller_id`.
Json screens_to_json(const std::vector<ScreenSummary>& screens, std::string_view caller_id);
// {"id", "name", "platform", "pairedAt", "signing", "push"} with booleans.
Json screen_brief(const Screen& screen);

}  // namespace ax::remote_kit
