/*
 * Keeps the state of one `claude` run and tells its subscribers of each change. A message from a
 * person starts a turn, joins the one under way or waits in `queue`; what claude was given moves
 * to `handed` and is settled when the run falls idle or ends. Functions that take a RunState rely
 * on the caller holding the run lock and add their events to a list; those that take a SessionRun
 * mostly lock for themselves. RunLock moves the list to the run's outbox, and one thread at a time
 * sends the outbox with the lock released.
 */
#include "runner/session_run.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "claude/claude_finder.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"

namespace ax {

namespace asio = boost::asio;

namespace {

std::atomic<std::uint64_t> queued_counter{0};

constexpr const char* kStopped = "This session stopped. Take over again to continue it.";

// With an id the line carries it as `uuid`, the name by which the host can later ask claude to
// cancel the message or recognise that it was taken in.
Json build_user_line(const Json& content, const std::optional<std::string>& id) {
  Json line = Json::object();
  line["type"] = "user";
  if (id) line["uuid"] = *id;
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = content;
  line["message"] = std::move(message);
  return line;
}

// The text a screen shows for a message: the caller's display text, else the content itself when
// it is a string, else the first text block. For an image block followed by the text blocks "hi"
// and "there" it gives "hi"; with no text block it is empty.
std::string shown_text(const Json& content, const MessageMeta& meta) {
  if (meta.display_text) return *meta.display_text;
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    for (const auto& block : content) {
      if (!block.is_object()) continue;
      const Json* type = json_member(block, "type");
      if (type == nullptr || !type->is_string() || type->get<std::string>() != "text") continue;
      const Json* text = json_member(block, "text");
      return text != nullptr && text->is_string() ? text->get<std::string>() : std::string();
    }
  }
  return {};
}

bool has_how(const RunState& state, std::string_view how) {
  for (const auto& m : state.queue)
    if (m.how == how) return true;
  return false;
}

}  // namespace

const char* run_state_name(int state) {
  switch (state) {
    case kRunStarting: return "starting";
    case kRunIdle: return "idle";
    case kRunBusy: return "busy";
    default: return "exited";
  }
}

SessionRun::SessionRun(asio::any_io_executor ex, SessionRunConfig config) : ex_(ex), config_(std::move(config)) {
  // Read from `config_`, because the parameter `config` has been moved from by now.
  state.editor = config_.editor;
  state.claude_session_id = config_.claude_session_id;
  state.messages_settled = config_.messages_settled;
}

std::shared_ptr<SessionRun> make_session_run(asio::any_io_executor ex, SessionRunConfig config) {
  return std::make_shared<SessionRun>(ex, std::move(config));
}

SessionRunFinder::SessionRunFinder() : slot_(std::make_shared<Slot>()) {}

std::shared_ptr<SessionRun> SessionRunFinder::operator()() const {
  std::lock_guard lock(slot_->mutex);
  if (!slot_->run) return nullptr;
  // The slot holds the run weakly, so a finder does not keep it alive; a run that is gone gives
  // null, just as an unfilled slot does.
  return slot_->run->lock();
}

void SessionRunFinder::fill(const std::shared_ptr<SessionRun>& run) const {
  std::lock_guard lock(slot_->mutex);
  // The first run filled in stays; a later fill changes nothing.
  if (!slot_->run) slot_->run = run;
}

// Success means the run takes input, not that the line went out: with the input queue already gone
// the line is dropped and the result is still good. A caller to whom that matters tests `input`
// itself, as the joining of a message below does.
Status write_claude_line(RunState& state, const Json& value) {
  if (!state.accepting_input) return fail("not_running", std::string(kNotRunningHere));
  if (!state.input) return {};
  state.input->send(dump_compact(value) + "\n");
  return {};
}

// An idle or starting run gets the message as its next prompt at once; a busy one queues it, and
// either writes it now to join the turn ("joined") or holds it in the host ("waits"). The outcome
// says whether it was queued and, if so, gives its view for the screens.
Result<FeedOutcome> feed_session_message(SessionRun& run, Json content, MessageMeta meta) {
  RunEvents events;
  Result<FeedOutcome> result;
  {
    RunLock lock(run, events);
    auto& st = run.state;
    if (st.host_stopping) return fail("stopping", std::string(kHostStoppingText));
    if (st.state == kRunExited) return fail("session_stopped", kStopped);
    // A stopped run would accept the line and drop it: say so instead.
    if (st.stop_requested) return fail("session_stopped", kStopped);
    QueuedMessage m;
    m.id = meta.id.empty() ? uuid_v4() : std::move(meta.id);
    // Taken before `content` is moved into the message below.
    m.text = shown_text(content, meta);
    m.attachments = meta.attachments.is_array() ? meta.attachments : Json::array();
    m.by = meta.by;
    m.at = now_ms();
    m.content = std::move(content);
    if (st.state == kRunStarting || st.state == kRunIdle) {
      // With the old code cleared, the same failure in the new turn is announced again;
      // report_run_error stays silent on a code it has already reported.
      st.last_error.reset();
      st.last_error_code.reset();
      st.error_from_retry = false;
      st.join_blocked = false;
      // What an earlier stop kept goes first, in the same prompt, whose
      // line then carries the message's id.
      std::optional<KeptAhead> ahead;
      // Asked for only when the run takes input, since what it hands out must otherwise be kept
      // again at once.
      if (meta.kept_ahead && st.accepting_input) ahead = meta.kept_ahead(m.id, m.content);
      const Json line = ahead ? build_user_line(ahead->content, m.id) : build_user_line(m.content, std::nullopt);
      if (auto w = write_claude_line(st, line); !w) {
        if (ahead && ahead->keep_again) ahead->keep_again();
        return std::unexpected(w.error());
      }
      // An interrupt speaks for the turn it stopped, not for this one.
      st.interrupt_requested = false;
      // The state changes only after the write was accepted, so a refused message starts no turn
      // and never enters `handed`.
      set_run_state(st, kRunBusy, events);
      if (ahead) {
        // Remembers which kept messages travel in this prompt until claude takes the prompt in. If
        // the process ends before that, run_end_cleanup uses the ids to have them kept again.
        RunState::CarriedKept carried{m.id, {}, std::move(ahead->keep_again)};
        for (const QueuedMessage& kept : ahead->kept) carried.ids.push_back(kept.id);
        st.carried_kept = std::move(carried);
        for (QueuedMessage& kept : ahead->kept) {
          // The kept messages are numbered ahead of the prompt that carries them: with 4 taken so
          // far, two kept ones become 5 and 6 and the prompt 7.
          kept.order = ++st.messages_taken;
          st.handed.push_back(std::move(kept));
        }
      }
      m.order = ++st.messages_taken;
      st.handed.push_back(std::move(m));
      result = FeedOutcome{false, nullptr};
    } else {
      m.order = ++st.messages_taken;
      m.how = "waits";
      m.seq = queued_counter.fetch_add(1) + 1;
      // A message joins only when none waits ahead of it, or it would overtake that one; when no
      // interrupt is stopping the turn; when its line can really be written; and when it asks for
      // no other agent settings than the run has, as a turn under way keeps its own.
      bool joins = !has_how(st, "waits") && !st.join_blocked && st.accepting_input && st.input.has_value() &&
                   (!meta.agent || *meta.agent == run.config().agent);
      if (joins) {
        m.how = "joined";
        if (auto w = write_claude_line(st, build_user_line(m.content, m.id)); !w) return std::unexpected(w.error());
      }
      // Built before the message is moved into the queue, as the outcome still needs it.
      Json view = queued_message_json(m);
      st.queue.push_back(std::move(m));
      add_queue_events(st, events);
      result = FeedOutcome{true, std::move(view)};
    }
  }
  return result;
}

void close_run_for_stop(SessionRun& run) {
  std::lock_guard lock(run.mutex);
  run.state.host_stopping = true;
}

bool run_closed_for_stop(SessionRun& run) {
  std::lock_guard lock(run.mutex);
  return run.state.host_stopping;
}

// Takes effect in run_end_cleanup, so it must be called before the run's end is cleaned up: the
// messages in hand then stay in `handed` instead of being settled or sent back.
void keep_run_messages(SessionRun& run) {
  std::lock_guard lock(run.mutex);
  run.state.stop_keeps_messages = true;
}

std::vector<QueuedMessage> run_messages_in_hand(SessionRun& run) {
  std::vector<QueuedMessage> out;
  {
    std::lock_guard lock(run.mutex);
    out = run.state.handed;
    out.insert(out.end(), run.state.queue.begin(), run.state.queue.end());
  }
  // Place in the lists is not the order of sending. If messages 2 and 3 joined and only 3 is known
  // to be taken, `handed` holds 1 and 3 and `queue` holds 2; the sort gives 1, 2, 3.
  std::ranges::sort(out, {}, &QueuedMessage::order);
  return out;
}

bool run_turn_cut(SessionRun& run) {
  std::lock_guard lock(run.mutex);
  // After the exit the state no longer tells whether a turn was under way, so the flag kept for it
  // answers instead.
  return run.state.state == kRunExited ? run.state.ended_mid_turn : run.state.state == kRunBusy;
}

// Reports the ids of messages the run is done with. The take-back calls this with the run lock
// held, so the callback must not take that lock itself.
void settle_run_messages(RunState& state, const std::vector<QueuedMessage>& messages) {
  if (!state.messages_settled || messages.empty()) return;
  std::vector<std::string> ids;
  for (const QueuedMessage& m : messages) ids.push_back(m.id);
  state.messages_settled(ids);
}

// A watchdog still in its sleep finds its handle aborted when it wakes and does nothing. The
// emptied handle also tells end_joined_wait that no wait for joined messages is on.
void cancel_join_watchdog(RunState& state) {
  if (state.join_watchdog) state.join_watchdog->abort();
  state.join_watchdog.reset();
}

// Decides what follows a turn's end, in this order: wait for messages that joined but were not
// taken in, start the first waiting message, or fall idle. True means the run stays busy.
bool finish_turn(const std::shared_ptr<SessionRun>& run, RunState& state, RunEvents& events) {
  if (has_how(state, "joined")) {
    set_run_state(state, kRunBusy, events);
    // The old watchdog is aborted first, because arming a new one overwrites the handle and the
    // old one could no longer be reached. After 30 seconds the new one takes the untaken messages
    // back and ends the turn.
    cancel_join_watchdog(state);
    joined_message_watchdog(run, state, std::chrono::milliseconds(30000));
    return true;
  }
  // A stop was asked for: the waiting messages stay queued and come back
  // to the screen when the process has ended. Once the host's stop has
  // closed claude's input they stay queued too, for the stop to keep.
  const bool input_closed = state.host_stopping && !state.input;
  // A waiting message a take-back holds goes back to the person instead.
  auto next =
      std::ranges::find_if(state.queue, [](const QueuedMessage& m) { return m.how == "waits" && !m.taken_back; });
  if (next != state.queue.end() && !state.stop_requested && !input_closed) {
    QueuedMessage m = std::move(*next);
    state.queue.erase(next);
    (void)write_claude_line(state, build_user_line(m.content, std::nullopt));
    state.handed.push_back(std::move(m));
    add_queue_events(state, events);
    // Counted by hand: set_run_state counts only a change into busy, and a turn that follows
    // straight on another finds the run busy already. An interrupt compares this count to avoid
    // cutting the later turn.
    ++state.turns_begun;
    set_run_state(state, kRunBusy, events);
    return true;
  }
  set_run_state(state, kRunIdle, events);
  return false;
}

void take_in_joined_message(RunState& state, const std::string& id, RunEvents& events) {
  // claude has the prompt, and with it the kept messages inside, so the run's end must not keep
  // them a second time.
  if (state.carried_kept && state.carried_kept->prompt_id == id) state.carried_kept.reset();
  for (auto it = state.queue.begin(); it != state.queue.end(); ++it) {
    if (it->id != id || it->how != "joined") continue;
    state.handed.push_back(std::move(*it));
    state.queue.erase(it);
    // This message's wait is over. If other joined messages remain, the next finish_turn arms a
    // fresh watchdog.
    cancel_join_watchdog(state);
    add_queue_events(state, events);
    return;
  }
}

// Asks claude to end by closing its input, and fires the kill switch three seconds later. Does
// nothing once the run takes no input.
void stop_claude_run(const std::shared_ptr<SessionRun>& run) {
  std::optional<KillSender> kill;
  {
    std::lock_guard lock(run->mutex);
    auto& st = run->state;
    if (!st.accepting_input) return;
    st.stop_requested = true;
    // Dropping the sender closes the input queue: lines already queued are still delivered, then
    // the writer sees the end.
    st.input.reset();
    // Moved out, not just dropped, since dropping the switch would settle it as `dropped` and it
    // could never fire. A second call finds it empty and starts no second timer.
    kill = std::move(st.kill_switch);
    st.kill_switch.reset();
  }
  if (!kill) return;
  auto sender = std::make_shared<KillSender>(std::move(*kill));
  asio::co_spawn(
      run->executor(),
      [sender]() -> Task<void> {
        co_await sleep_for(std::chrono::milliseconds(3000));
        sender->fire();
      },
      asio::detached);
}

void note_run_interrupted(SessionRun& run) {
  std::lock_guard lock(run.mutex);
  run.state.interrupt_requested = true;
}

// True when the text is recognised as a failure. The same code twice in a row gives one event,
// though `last_error` takes the newer message.
bool report_run_error(SessionRun& run, RunState& state, std::string_view text, std::optional<std::string_view> hint,
                      RunEvents& events) {
  auto failure = classify_claude_failure(text, run.config().profile, hint);
  if (!failure) return false;
  if (!state.last_error_code || *state.last_error_code != failure->code) {
    Json e = Json::object();
    e["t"] = "error";
    e["message"] = failure->message;
    e["code"] = failure->code;
    events.push_back(std::move(e));
  }
  state.last_error_code = failure->code;
  state.last_error = Error{failure->code, failure->message};
  return true;
}

void set_run_state(RunState& state, int number, RunEvents& events) {
  // Busy set again on a busy run, as finish_turn does while it waits for joined messages, begins
  // no new turn.
  if (number == kRunBusy && state.state != kRunBusy) ++state.turns_begun;
  state.state = number;
  // An idle claude has taken all it was handed. While the host stops, a
  // turn's end may be that of a turn cut short: the stop reads claude's
  // transcript for what it took.
  if (number == kRunIdle && !state.host_stopping) {
    settle_run_messages(state, state.handed);
    state.handed.clear();
  }
  add_state_event(state, events, true);
}

// Empties the run's tables at the end of the process. The steps depend on their order: kept
// messages leave `handed` before it is settled, and the queue is dealt with last, when `handed`
// can take it over.
void run_end_cleanup(RunState& state, RunEvents& events) {
  cancel_join_watchdog(state);
  // claude never took in the prompt that carried what an earlier stop
  // kept: it is kept again for the next turn, unless this stop keeps it.
  if (auto carried = std::exchange(state.carried_kept, std::nullopt); carried && !state.stop_keeps_messages) {
    // Taken out before the settling below, so that messages about to be kept again are not
    // reported as done with.
    std::erase_if(state.handed,
                  [&](const QueuedMessage& m) { return std::ranges::find(carried->ids, m.id) != carried->ids.end(); });
    if (carried->keep_again) carried->keep_again();
  }
  // What claude took is its own (its transcript holds it, unless its
  // process ended first); what waited comes back to the person below.
  if (!state.stop_keeps_messages) settle_run_messages(state, state.handed);
  std::vector<QueuedMessage> taken(std::make_move_iterator(state.queue.begin()),
                                   std::make_move_iterator(state.queue.end()));
  state.queue.clear();
  if (!taken.empty()) {
    Json q = Json::object();
    q["t"] = "queue";
    q["queue"] = Json::array();
    q["queued"] = 0;
    events.push_back(std::move(q));
    // The host's stop writes them into the session's history instead.
    if (state.stop_keeps_messages)
      std::move(taken.begin(), taken.end(), std::back_inserter(state.handed));
    else {
      // Settled here because the person gets them back in the next event and the run no longer
      // answers for them.
      settle_run_messages(state, taken);
      add_queue_back_event(state.editor.device, taken, "exited", events);
    }
  }
  // Dropping the reply slots wakes their waiters with "The session ended.".
  state.control_requests.clear();
}

void publish_start_started(SessionRun& run, const std::string& claude_session_id) {
  StartOutcome o;
  o.kind = StartOutcome::started;
  o.session_id = claude_session_id;
  // Only a pending outcome is replaced, so the first word on the start stands: a failure reported
  // after the start succeeded changes nothing, nor the other way round.
  run.start_outcome.set_if([](const StartOutcome& cur) { return cur.kind == StartOutcome::pending; }, std::move(o));
}

void publish_start_failed(SessionRun& run, const std::string& message, std::optional<std::string> code) {
  StartOutcome o;
  o.kind = StartOutcome::failed;
  o.message = message;
  o.code = std::move(code);
  run.start_outcome.set_if([](const StartOutcome& cur) { return cur.kind == StartOutcome::pending; }, std::move(o));
}

void signal_run_exited(SessionRun& run) { run.exited.set(true); }

int get_run_state(SessionRun& run) {
  std::lock_guard lock(run.mutex);
  return run.state.state;
}

Editor get_run_editor(SessionRun& run) {
  std::lock_guard lock(run.mutex);
  return run.state.editor;
}

std::optional<std::string> get_run_claude_session_id(SessionRun& run) {
  std::lock_guard lock(run.mutex);
  return run.state.claude_session_id;
}

std::uint64_t subscribe_run(SessionRun& run, RunTextCallback callback) {
  std::uint64_t id = run.subscriber_counter.fetch_add(1);
  auto entry = std::make_shared<RunTextCallback>(std::move(callback));
  std::lock_guard lock(run.subscriber_mutex);
  // The list is copied and replaced, never changed in place, so a sender can walk its own copy
  // without the lock and a callback may itself subscribe or unsubscribe.
  auto list = std::make_shared<SessionRun::Subscribers>(*run.subscribers);
  list->emplace_back(id, std::move(entry));
  run.subscribers = std::move(list);
  return id;
}

std::uint64_t subscribe_run(SessionRun& run, RunEventCallback callback) {
  return subscribe_run(run, RunTextCallback([callback = std::move(callback)](const Json& event, const OnceText&) {
                         callback(event);
                       }));
}

// A send that took the old list before this may still call the callback once it returns, so what
// the callback uses must outlive that send.
void unsubscribe_run(SessionRun& run, std::uint64_t id) {
  std::lock_guard lock(run.subscriber_mutex);
  auto list = std::make_shared<SessionRun::Subscribers>(*run.subscribers);
  std::erase_if(*list, [id](const auto& e) { return e.first == id; });
  run.subscribers = std::move(list);
}

namespace {

void send_to_subscribers(SessionRun& run, const RunEvents& events) {
  std::shared_ptr<const SessionRun::Subscribers> list;
  {
    std::lock_guard lock(run.subscriber_mutex);
    list = run.subscribers;
  }
  for (const auto& e : events) {
    OnceText text(e);
    for (const auto& [id, cb] : *list) (*cb)(e, text);
  }
  // Raised once for each batch, after its subscribers were called, however many events it held.
  run.changes.update([](std::uint64_t& n) { ++n; });
}

// Called with the run lock held and the outbox taken for sending: sends
// batch after batch until the outbox is empty, the lock released meanwhile.
void send_outbox(SessionRun& run, std::unique_lock<std::mutex>& lock) {
  // Other threads can add events while the lock is released, hence the test after each batch.
  while (!run.outbox.empty()) {
    const RunEvents batch = std::exchange(run.outbox, {});
    lock.unlock();
    try {
      send_to_subscribers(run, batch);
    } catch (...) {
      // `outbox_sending` is guarded by the run lock. Left true after a throwing callback, it would
      // make each later RunLock believe a sender is at work, and no event would go out again.
      lock.lock();
      run.outbox_sending = false;
      throw;
    }
    lock.lock();
  }
  run.outbox_sending = false;
}

}  // namespace

// Holds the list by reference and reads it on destruction, so the list must be declared before the
// lock.
RunLock::RunLock(SessionRun& run, RunEvents& events) : run_(run), events_(events), lock_(run.mutex) {}

// The events enter the outbox while the lock is still held, so they go out in the order of the
// state changes. If thread A is sending when B adds its events, B just leaves and A sends them
// next. The destructor may throw because subscribers are called from it.
RunLock::~RunLock() noexcept(false) {
  if (!events_.empty()) {
    run_.outbox.insert(run_.outbox.end(), std::make_move_iterator(events_.begin()),
                       std::make_move_iterator(events_.end()));
    events_.clear();
  }
  // The emptiness test comes first: with nothing to send, the flag must not be set, as nobody
  // would clear it.
  if (run_.outbox.empty() || std::exchange(run_.outbox_sending, true)) return;
  send_outbox(run_, lock_);
}

void broadcast_run_events(SessionRun& run, const RunEvents& events) {
  if (events.empty()) return;
  // RunLock empties the list it is given, so it gets a copy. The run lock must not be held by the
  // caller, but a subscriber may call this: its events join the outbox and follow the current
  // batch.
  RunEvents copy = events;
  RunLock lock(run, copy);
}

void broadcast_run_event(SessionRun& run, const Json& event) { broadcast_run_events(run, RunEvents{event}); }

Json editor_json(const Editor& editor) { return write_json_record(editor); }

Json queued_message_json(const QueuedMessage& message) { return write_json_record(message); }

namespace {
Json queue_json(const std::deque<QueuedMessage>& queue) {
  Json a = Json::array();
  for (const auto& m : queue) a.push_back(queued_message_json(m));
  return a;
}
}  // namespace

void add_state_event(const RunState& state, RunEvents& events, bool with_queue_count) {
  Json e = Json::object();
  e["t"] = "state";
  e["state"] = run_state_name(state.state);
  e["sessionId"] = state.claude_session_id ? Json(*state.claude_session_id) : Json(nullptr);
  e["editor"] = editor_json(state.editor);
  if (with_queue_count) e["queued"] = state.queue.size();
  events.push_back(std::move(e));
}

void add_queue_events(const RunState& state, RunEvents& events) {
  Json e = Json::object();
  e["t"] = "queue";
  e["queue"] = queue_json(state.queue);
  e["queued"] = state.queue.size();
  events.push_back(std::move(e));
  // The state event carries the queue's count as well, so both are sent for each change of the
  // queue.
  add_state_event(state, events, true);
}

void add_queue_back_event(const std::string& device, const std::vector<QueuedMessage>& messages,
                          const std::string& reason, RunEvents& events) {
  if (messages.empty()) return;
  Json items = Json::array();
  for (const auto& m : messages) items.push_back(queued_message_json(m));
  Json e = Json::object();
  e["t"] = "queue-back";
  e["items"] = std::move(items);
  e["why"] = reason;
  e["to"] = device;
  events.push_back(std::move(e));
}

void add_tasks_event(RunState& state, RunEvents& events, std::optional<std::string> lost_cause) {
  events.push_back(make_tasks_event(state.tasks, now_ms(), std::move(lost_cause)));
}

// Everything is read under one hold of the run lock, so the parts agree with each other; the
// caller must not hold it.
Json snapshot_run(SessionRun& run) {
  std::lock_guard lock(run.mutex);
  const auto& st = run.state;
  const auto& cfg = run.config();
  Json s = Json::object();
  s["key"] = cfg.key;
  s["sessionId"] = st.claude_session_id ? Json(*st.claude_session_id) : Json(nullptr);
  s["cwd"] = cfg.cwd;
  s["state"] = run_state_name(st.state);
  s["editor"] = editor_json(st.editor);
  Json approvals = Json::array();
  for (const auto& [id, record] : st.approvals.pending.items()) approvals.push_back(record);
  s["approvals"] = std::move(approvals);
  s["partial"] = st.streaming_text;
  s["forkedFrom"] = cfg.forked_from ? Json(*cfg.forked_from) : Json(nullptr);
  Json agent = Json::object();
  agent["profile"] = cfg.agent.profile;
  agent["model"] = cfg.agent.model;
  agent["effort"] = cfg.agent.effort;
  agent["permissionMode"] = cfg.agent.permission_mode;
  agent["profileLabel"] = cfg.profile.label;
  s["agent"] = std::move(agent);
  if (st.last_error) {
    Json e = Json::object();
    e["code"] = st.last_error->code;
    e["message"] = st.last_error->message;
    s["lastError"] = std::move(e);
  } else {
    s["lastError"] = nullptr;
  }
  s["queued"] = st.queue.size();
  s["queue"] = queue_json(st.queue);
  s["mcp"] = st.mcp_status;
  s["tasks"] = session_tasks_json(st.tasks.tasks);
  return s;
}

Json list_live_runs_by_claude_session(const std::map<std::string, std::shared_ptr<SessionRun>>& table) {
  Json out = Json::object();
  for (const auto& [key, run] : table) {
    if (!run) continue;
    std::optional<std::string> id;
    {
      std::lock_guard lock(run->mutex);
      if (run->state.state == kRunExited) continue;
      id = run->state.claude_session_id;
    }
    // Called after the lock above is released, because snapshot_run takes it again and the mutex
    // is not recursive. A run that ends in between is still listed, with the state "exited". When
    // two runs share an id, the later key's snapshot stays.
    if (id) out[*id] = snapshot_run(*run);
  }
  return out;
}

// The caller is not told whether the run ended or the limit passed.
Task<void> wait_for_run_end(std::shared_ptr<SessionRun> run, std::optional<std::chrono::milliseconds> limit) {
  co_await run->exited.wait_until([](bool e) { return e; }, limit);
}

Task<void> publish_tasks_later(std::shared_ptr<SessionRun> run) {
  co_await sleep_for(std::chrono::milliseconds(1000));
  RunEvents events;
  {
    RunLock lock(*run, events);
    // Tested after the wait, not before: changes made during that second share one event, and if
    // the flag was cleared meanwhile none is sent.
    if (run->state.tasks.dirty) add_tasks_event(run->state, events);
  }
}

}  // namespace ax
