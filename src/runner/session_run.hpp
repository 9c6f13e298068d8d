// A session's run: the host's handle on one `claude` process in stream-json
// mode and everything that belongs to it while it lives.
//
// `SessionRun` is made once per process start (`make_session_run`) and
// shared by everyone who works on it: the table of running sessions, the
// routes, the reader task of its process and the tasks started for it. Its
// set-up fields never change; the mutable record `RunState` is reached only
// under the run lock (`SessionRun::mutex`), held for one operation and never
// across a wait, a write to the process or a broadcast. Operations that take
// an `RunEvents&` append the events they produce; the caller holds the lock
// as a `RunLock`, whose release hands them on after those made under every
// earlier hold of the lock and before those of every later one, whichever
// thread sends them (a screen never sees a state older than the last).
//
// Run states: 0 "starting" (made, process not started), 1 "idle", 2 "busy"
// (a turn is in progress), 3 "exited" (final). A run is never reused.
//
// Events reach subscribers through callbacks that only queue them; the
// live run table, the WebSocket and the HTTP routes build on
// subscribe_run / snapshot_run / feed_session_message / stop_claude_run.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "claude/claude_env.hpp"
#include "claude/claude_profile.hpp"
#include "claude_stream/approvals.hpp"
#include "claude_stream/control_requests.hpp"
#include "claude_stream/file_tracking.hpp"
#include "claude_stream/mcp_status.hpp"
#include "common/async_signal.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/json_record.hpp"
#include "common/shared_text.hpp"
#include "common/space_ref.hpp"
#include "procs/process_table.hpp"
#include "runner/run_channels.hpp"
#include "tasks/session_task.hpp"

namespace ax {

inline constexpr int kRunStarting = 0;
inline constexpr int kRunIdle = 1;
inline constexpr int kRunBusy = 2;
inline constexpr int kRunExited = 3;
const char* run_state_name(int state);

using RunEvents = std::vector<Json>;


struct Editor {
  std::string device;
  std::string name;
  std::int64_t since = 0;
};
// As screens read it (common/json_record.hpp).
constexpr auto json_members(std::type_identity<Editor>) {
  return std::tuple{json_field("device", &Editor::device), json_field("name", &Editor::name),
                    json_field("since", &Editor::since)};
}

struct QueuedMessage {
  std::string id;
  // Only a message that waits or joins takes one: 1 for the first queued
  // after the host started, then one more for each.
  std::uint64_t seq = 0;
  std::string text;
  Json attachments = Json::array();
  std::string how;  // "waits" or "joined"
  std::int64_t at = 0;
  std::optional<std::string> by;
  Json content;  // written to claude; never shown
  std::uint64_t order = 0;  // the run's count of messages when it came; never shown
  // A waiting message a take-back holds: it comes back to the person, so a
  // turn's end meanwhile does not hand it to claude. Never shown.
  bool taken_back = false;
};
// As screens read it: every member but the content.
constexpr auto json_members(std::type_identity<QueuedMessage>) {
  using M = QueuedMessage;
  return std::tuple{json_field("id", &M::id),     json_field("seq", &M::seq),
                    json_field("text", &M::text), json_field("attachments", &M::attachments),
                    json_field("how", &M::how),   json_field("at", &M::at),
                    json_field("by", &M::by)};
}

// What goes to claude in front of a message, in the same prompt: the
// messages an earlier stop kept for the session, and the prompt's content
// (theirs, then the message's).
struct KeptAhead {
  Json content;
  std::vector<QueuedMessage> kept;  // oldest first
  // Called once, under the run's lock, when the process ended before claude
  // took in the prompt (never when the host's stop keeps what the run was
  // handed): the kept ones are kept again, in front, for the next turn.
  std::function<void()> keep_again;
};

// Given with the content of a person's message.
struct MessageMeta {
  std::string id;  // the id the message takes; empty: a new one
  Json attachments = Json::array();
  std::optional<std::string> display_text;
  std::optional<std::string> by;
  std::optional<AgentChoice> agent;
  // Asked, under the run's lock, only when the message is handed to claude
  // at once (never when it waits or joins), with its id and content; what
  // it gives goes in front of it, the prompt's line under the message's id.
  std::function<std::optional<KeptAhead>(const std::string& id, const Json& content)> kept_ahead;
};

struct StartOutcome {
  enum Kind { pending, started, failed } kind = pending;
  std::string session_id;           // started
  std::string message;              // failed
  std::optional<std::string> code;  // failed
};

// Aborts a sleeping task that holds it (the join watchdog).
struct TaskHandle {
  std::shared_ptr<std::atomic<bool>> aborted = std::make_shared<std::atomic<bool>>(false);
  void abort() const { aborted->store(true); }
};

struct RunState {
  std::optional<KillSender> kill_switch;
  std::optional<ProcessEntry> process;  // the started process, as recorded
  std::string process_mark;             // its run mark (procs/run_marks.hpp)
  Editor editor;
  ApprovalTables approvals;  // pending approvals, host approvals' waiters, asks
  PendingControlRequests control_requests;
  std::string streaming_text;
  std::string stderr_tail;  // at most 4000 bytes, valid UTF-8
  std::deque<QueuedMessage> queue;
  // What the person sent since the run was last idle that claude was
  // handed (a turn's prompt, a waiting message written at a turn's end, a
  // joined one claude took in), oldest first: claude's transcript holds
  // each unless its process ended first. Emptied when the run is idle
  // (not once the host's stop has begun).
  std::vector<QueuedMessage> handed;
  // The messages an earlier stop kept that the prompt of this id carries,
  // until claude takes that prompt in (its replay): a process that ends
  // first gives them back to be kept (KeptAhead::keep_again), out of
  // `handed`.
  struct CarriedKept {
    std::string prompt_id;
    std::vector<std::string> ids;
    std::function<void()> keep_again;
  };
  std::optional<CarriedKept> carried_kept;
  // SessionRunConfig::messages_settled.
  std::function<void(const std::vector<std::string>& ids)> messages_settled;
  std::uint64_t messages_taken = 0;  // every message the run took, counted as it came
  Json mcp_status = Json::array();
  Json claude_tasks = Json::array();  // claude's own list, as last reported
  RunTasks tasks;                     // background tasks, tool-use memory, publishing
  std::optional<std::string> claude_session_id;
  std::optional<std::string> last_error_code;
  std::optional<Error> last_error;
  // The error came from a retry line (a refused key claude keeps trying):
  // it stands only if the turn's result fails too.
  bool error_from_retry = false;
  std::optional<InputSender> input;
  std::optional<TaskHandle> join_watchdog;
  // The run's own files (its settings file, and the folder made for them
  // when the run has none of its own): removed when the process has ended.
  std::vector<std::filesystem::path> own_files;
  bool accepting_input = false;
  // An interrupt is pending: messages wait for the next turn (cleared
  // when the interrupted turn ends).
  bool join_blocked = false;
  bool result_seen = false;
  bool stop_requested = false;
  bool interrupt_requested = false;
  // The host is stopping: the run takes no more messages.
  bool host_stopping = false;
  // The host's stop writes the messages left in hand into the session's
  // history: they are not given back when the process ends.
  bool stop_keeps_messages = false;
  // The process ended while a turn was under way (the run busy).
  bool ended_mid_turn = false;
  // The turns the host began (a message handed to an idle claude, a
  // waiting one handed on at a turn's end, claude's own from idle) and the
  // turns' ends claude reported: an interrupt tells by them whether the
  // turn under way when it was asked for still is.
  std::uint64_t turns_begun = 0;
  std::uint64_t turn_ends = 0;
  int state = kRunStarting;
};

// The session a run works for, as the secret calls need it: its id and
// title, its space (none: the personal one) and who handed it over (their
// user object, or null).
struct RunSessionInfo {
  std::string id;
  std::string title;
  std::optional<SpaceRef> space;
  Json handed_over_by;
};

// What the run set-up decides before the process starts.
struct SessionRunConfig {
  ClaudeProfile profile;
  std::vector<std::string> allowed_tools;
  std::string claude_path;
  AgentChoice agent;
  std::optional<std::string> resume_id;
  std::optional<std::string> mcp_config;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  Json settings = Json::object();
  ChildEnv environment;
  // Called with "ENOENT" or "EACCES" when the program could not be started.
  std::function<void(std::string)> forget_command;
  // Told, under the run's lock, the ids of messages the run took that wait
  // on it no more: claude's transcript holds them (the run is idle again, or
  // its process ended while the host runs), or the person was given them
  // back. Never blocks. Not told of those the host's stop keeps.
  std::function<void(const std::vector<std::string>& ids)> messages_settled;
  bool fork = false;
  bool strict_mcp = false;
  std::string key;
  std::string cwd;
  std::optional<std::string> forked_from;
  std::optional<std::string> claude_session_id;  // known beforehand (a resume)
  Editor editor;
  // A private folder of the host for this run's own files (its settings
  // file); made 0700 on start. Empty: a fresh folder under the system's
  // temporary folder, removed with the files.
  std::filesystem::path run_dir;
  // The run's AWS profiles folder, removed when the run ends; empty: none.
  std::filesystem::path aws_dir;
  // The session folder's file tracker; none: the folder is not tracked.
  std::shared_ptr<FileTouchSink> file_tracker;
  // For the MCP server list: project servers not approved yet, and the
  // sentence for a host server left out because the machine has its own.
  std::vector<std::string> pending_project_servers;
  McpClashNote clash_note;
  // None: the run's space is not known, and its secret calls are refused
  // (answering them in some assumed space could hand a team session the
  // person's own secrets).
  std::optional<RunSessionInfo> session;
};

using RunEventCallback = std::function<void(const Json&)>;
// A subscriber that also takes the event's compact JSON text, made once
// for every subscriber that asks for it.
using RunTextCallback = std::function<void(const Json&, const OnceText&)>;

class SessionRun {
 public:
  SessionRun(boost::asio::any_io_executor ex, SessionRunConfig config);

  const SessionRunConfig& config() const { return config_; }
  boost::asio::any_io_executor executor() const { return ex_; }

  std::mutex mutex;  // the run lock, guarding `state`
  RunState state;

  // What the host last gave the running claude of MCP servers, behind its
  // own lock (taken alone).
  std::mutex mcp_mutex;
  SessionMcpState mcp;
  // One live change of the MCP servers at a time (held across its waits).
  AsyncLock mcp_change_lock;

  // The session's connector state, each part behind its own lock (taken
  // alone): connector entries by name, the MCP secrets map, whether the
  // host's server offers the event tools, the tools the person allowed for
  // the rest of the session, the AWS connection entries.
  std::mutex connectors_mutex;
  Json connectors = Json::object();
  std::mutex mcp_secrets_mutex;
  Json mcp_secrets = Json::object();
  std::atomic<bool> events_on{false};
  std::mutex allowed_tools_mutex;
  std::set<std::string> session_allowed_tools;
  std::mutex aws_mutex;
  Json aws_entries = Json::array();

  // Streamed tool uses for the file tracker, behind their own lock; used
  // before the run lock is taken.
  StreamToolTracking tool_tracking;

  Watch<StartOutcome> start_outcome;
  Watch<bool> exited{false};
  // Raised on every broadcast of the run's events.
  Watch<std::uint64_t> changes{0};

  // Subscribers, behind their own lock (never taken with the run lock).
  // The list is replaced whole on each change, so a broadcast takes it with
  // one reference instead of copying every callback.
  std::mutex subscriber_mutex;
  using Subscribers = std::vector<std::pair<std::uint64_t, std::shared_ptr<RunTextCallback>>>;
  std::shared_ptr<const Subscribers> subscribers = std::make_shared<const Subscribers>();
  std::atomic<std::uint64_t> subscriber_counter{1};

  // Events made under the run lock wait here, behind it, to go to the
  // subscribers in the order they were made; one thread sends at a time.
  RunEvents outbox;
  bool outbox_sending = false;

 private:
  boost::asio::any_io_executor ex_;
  SessionRunConfig config_;
};

std::shared_ptr<SessionRun> make_session_run(boost::asio::any_io_executor ex, SessionRunConfig config);

// The run lock, held for one operation whose events go into `events`. At
// its release they join the run's outbox, still under the lock, and go to
// the subscribers with the lock released: by this thread, or by the one
// sending already, which then sends them after its own (a subscriber that
// makes events of the run while called finds them sent after it returns).
class RunLock {
 public:
  RunLock(SessionRun& run, RunEvents& events);
  // Sends what the outbox holds; a subscriber's exception comes out here.
  ~RunLock() noexcept(false);
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

 private:
  SessionRun& run_;
  RunEvents& events_;
  std::unique_lock<std::mutex> lock_;
};

// The finder handed to registrations before the run exists: gives the run
// while some shared reference to it is still held, else nothing.
class SessionRunFinder {
 public:
  SessionRunFinder();
  std::shared_ptr<SessionRun> operator()() const;
  // Filled once by the set-up right after it made the run.
  void fill(const std::shared_ptr<SessionRun>& run) const;

 private:
  struct Slot {
    std::mutex mutex;
    std::optional<std::weak_ptr<SessionRun>> run;
  };
  std::shared_ptr<Slot> slot_;
};

// --- turn lifecycle ---------------------------------------------------------

// Hands one JSON value as a compact line to the input queue. Error
// "not_running" / "This session is not running here." when the run does not
// accept input; with no input queue any more nothing is written (ok).
Status write_claude_line(RunState& state, const Json& value);

struct FeedOutcome {
  bool queued = false;  // false: written at once
  Json queued_view;     // the queued message's JSON form when queued
};
// Error "stopping" / "Pelorcast is stopping." once the host's stop has
// closed the run.
Result<FeedOutcome> feed_session_message(SessionRun& run, Json content, MessageMeta meta);

// The host's stop: the run takes no more messages, and one not started
// yet does not start (start_claude_run fails it "stopping").
void close_run_for_stop(SessionRun& run);
bool run_closed_for_stop(SessionRun& run);
// The host's stop keeps what the person sent for the session's history:
// the messages left in hand are not given back when the process ends.
void keep_run_messages(SessionRun& run);
// Every message the run took since it was last idle, handed to claude or
// still queued, in the order they came.
std::vector<QueuedMessage> run_messages_in_hand(SessionRun& run);
// Whether a turn is under way, or was when the process ended: a turn that
// ended whole before its process did was not cut.
bool run_turn_cut(SessionRun& run);

// The messages wait on the run no more (SessionRunConfig::messages_settled).
void settle_run_messages(RunState& state, const std::vector<QueuedMessage>& messages);

// A turn's end: claude is handed the next of what waits in the queue (a
// message that joined the turn stays claude's to take), or the run goes
// idle. Gives whether the run went straight on to that next turn, with no
// idle between.
bool finish_turn(const std::shared_ptr<SessionRun>& run, RunState& state, RunEvents& events);
// claude took in the prompt of that id (its replay, or its command's
// start): a joined message of that id is handed, and the kept messages it
// carried are claude's.
void take_in_joined_message(RunState& state, const std::string& id, RunEvents& events);
void cancel_join_watchdog(RunState& state);
void stop_claude_run(const std::shared_ptr<SessionRun>& run);
// Marks the next end of the process as asked for by the host (an interrupt),
// so its exit is not reported as a failure.
void note_run_interrupted(SessionRun& run);
bool report_run_error(SessionRun& run, RunState& state, std::string_view text, std::optional<std::string_view> hint,
                      RunEvents& events);
void set_run_state(RunState& state, int number, RunEvents& events);
void run_end_cleanup(RunState& state, RunEvents& events);
void publish_start_started(SessionRun& run, const std::string& claude_session_id);
void publish_start_failed(SessionRun& run, const std::string& message, std::optional<std::string> code);
void signal_run_exited(SessionRun& run);
int get_run_state(SessionRun& run);
Editor get_run_editor(SessionRun& run);
std::optional<std::string> get_run_claude_session_id(SessionRun& run);

// Sleeps, then checks whether a message that joined the turn was left
// untaken; aborted through the handle the run keeps.
void joined_message_watchdog(const std::shared_ptr<SessionRun>& run, RunState& state,
                             std::chrono::milliseconds delay);

// --- events, snapshot, subscribers --------------------------------------------

std::uint64_t subscribe_run(SessionRun& run, RunEventCallback callback);
std::uint64_t subscribe_run(SessionRun& run, RunTextCallback callback);
void unsubscribe_run(SessionRun& run, std::uint64_t id);
// Events made without the run lock: they go after every batch made before
// the call.
void broadcast_run_events(SessionRun& run, const RunEvents& events);
void broadcast_run_event(SessionRun& run, const Json& event);

void add_state_event(const RunState& state, RunEvents& events, bool with_queue_count);
void add_queue_events(const RunState& state, RunEvents& events);
// reason: "stopped", "ended", "failed" or "exited".
void add_queue_back_event(const std::string& device, const std::vector<QueuedMessage>& messages,
                          const std::string& reason, RunEvents& events);
void add_tasks_event(RunState& state, RunEvents& events, std::optional<std::string> lost_cause = std::nullopt);

Json snapshot_run(SessionRun& run);
Json list_live_runs_by_claude_session(const std::map<std::string, std::shared_ptr<SessionRun>>& table);
Json editor_json(const Editor& editor);
Json queued_message_json(const QueuedMessage& message);

// --- small tasks ------------------------------------------------------------

// Waits until the run has ended, or the limit has passed.
Task<void> wait_for_run_end(std::shared_ptr<SessionRun> run,
                            std::optional<std::chrono::milliseconds> limit = std::nullopt);
// Waits a second, then publishes the background tasks when still dirty.
Task<void> publish_tasks_later(std::shared_ptr<SessionRun> run);

}  // namespace ax
