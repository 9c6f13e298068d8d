#include "vq/session_mirror.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/log.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "common/write_behind.hpp"
#include "hubs/session_hubs.hpp"
#include "server/shared_state.hpp"
#include "store/checked_writes.hpp"
#include "store/machine_rows.hpp"
#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "tasks/stored_tasks.hpp"
#include "transcripts/transcript_entry.hpp"
#include "vq/session_checks.hpp"
#include "vq/host_session_calls.hpp"
#include "vq/machine_link.hpp"
#include "vq/session_helpers.hpp"
#include "vq/session_needs.hpp"
#include "vq/session_records.hpp"
#include "vq/session_resume.hpp"
#include "vq/unstored_entries.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

const Json& member(const Json& message, std::string_view key) { return json_member_or_null(message, key); }

// A run's error event says its sentence in `message`; an `error` text is
// taken where there is none, and the bare word where neither is given.
std::string run_error_text(const Json& message) {
  for (std::string_view key : {"message", "error"}) {
    const Json& text = member(message, key);
    if (text.is_string() && !text.get_ref<const std::string&>().empty()) return text.get<std::string>();
  }
  return "failed";
}

void record_run_mcp(VqState& vq, const std::string& id, const Json& servers) {
  record_session_mcp_status(vq.store(), id, servers, vq.now_ms(), "run");
}

void store_tasks(VqState& vq, const std::string& id, const Json& tasks, std::optional<std::string> cause) {
  if (auto store = vq.tasks()) store->apply_session_tasks(id, tasks.is_array() ? tasks : Json::array(), std::move(cause));
}

// Appends the session's kept entries and then `list`; what the store
// refuses stays kept (and is retried), and the screens are shown `list`
// all the same: it is the turn claude has. Gives what was stored.
// `texts` as append_session_entry's for `list`.
// The entries the store refused are a save owed until they are written
// (the host's stop tries them once more); none kept, none owed.
Task<Status> write_unstored_again(std::weak_ptr<VqState> weak) {
  auto vq = weak.lock();
  if (!vq) co_return Status{};
  auto pass = [&vq] { return write_unstored_entries(*vq); };
  if (co_await run_blocking(pass)) co_return Status{};
  co_return fail("not_saved", "the sessions store took them no more than before");
}

void note_unstored_owed(VqState& vq) {
  UnstoredEntries& record = unstored_entries_of(vq.store_handle());
  if (record.sessions().empty()) {
    note_save_settled(&record);
    return;
  }
  auto shared = vq.shared();
  std::weak_ptr<VqState> weak = shared ? shared->vq.get() : nullptr;
  note_owed_save(&record, "the sessions' entries the store refused",
                 [weak] { return write_unstored_again(weak); });
}

std::vector<Json> append_or_keep(VqState& vq, const std::string& id, const std::vector<Json>& list,
                                 SessionHub* hub, std::span<const std::string_view> texts = {}) {
  bool none_kept = false;
  std::vector<Json> all = unstored_entries_of(vq.store_handle()).with_kept(id, list, &none_kept);
  // Behind kept entries the list's texts no longer line up: all are written.
  if (!none_kept) texts = {};
  auto added = append_session_entries_checked(vq.store(), id, all, true, texts);
  if (added) {
    unstored_entries_of(vq.store_handle()).keep(id, {});
    return std::move(*added);
  }
  unstored_entries_of(vq.store_handle()).keep(id, std::move(all));
  note_unstored_owed(vq);
  log_once("unstored-entries:" + added.error().message,
           "sessions store: a session's entries could not be stored (" + added.error().message +
               "); they are kept and written when the store takes them again");
  if (hub != nullptr && !list.empty()) hub->broadcast(Json{{"t", "entries"}, {"entries", Json(list)}});
  schedule_unstored_entries_retry(vq);
  return {};
}

void store_note(VqState& vq, const std::shared_ptr<SessionHub>& hub, const std::string& id, const Json& text) {
  if (!text.is_string() || text.get_ref<const std::string&>().empty()) return;
  Json note{{"uuid", "vq-note-" + uuid_v4()},
            {"kind", "note"},
            {"at", format_ms_as_utc_datetime(vq.now_ms())},
            {"content", {{"text", text}}}};
  std::vector<Json> added = append_or_keep(vq, id, std::vector<Json>{note}, hub.get());
  if (added.empty()) return;
  hub->broadcast(Json{{"t", "entries"}, {"entries", Json::array({added.back()})}});
}

// The session settled as after a restart (idle, the quit note or `note`,
// its tasks lost), its hub's screens told that no run goes on. Under the
// hub's status hold, its run already cleared.
void settle_with_its_screens(VqState& vq, const std::shared_ptr<SessionHub>& hub, const Session& session,
                             bool had_run, const std::optional<std::string>& note = std::nullopt) {
  (void)settle_unrun_session(vq, session, "restart", note);
  if (had_run) hub->broadcast(Json{{"t", "run"}, {"run", nullptr}});
  refresh_session_needs(vq, *hub);
  if (auto hubs = vq.hubs()) hubs->start_idle_check(hub);
}

// The person's entries among those stored: the messages they hold came
// back from the session's host.
void note_person_entries(VqState& vq, const std::string& id, const std::vector<Json>& added) {
  std::vector<std::string> texts;
  for (const Json& e : added)
    if (member(e, "kind") == "user" && member(e, "meta") != true) texts.push_back(message_content_text(member(e, "content")));
  if (!texts.empty()) vq.sent_messages().echoed(id, texts);
}

// What the person sent the session that was answered 200 and that its
// host's stream never brought back, as the entries claude's transcript
// would have made of it, stored (a machine removed under it).
void store_unechoed_messages(VqState& vq, const std::shared_ptr<SessionHub>& hub, const std::string& id) {
  Json entries = Json::array();
  for (SentMessages::Sent& sent : vq.sent_messages().take_answered(id)) {
    Json line{{"type", "user"},
              {"uuid", uuid_v4()},
              {"timestamp", format_ms_as_utc_datetime(sent.at)},
              {"message", {{"role", "user"}, {"content", std::move(sent.text)}}}};
    if (std::optional<Json> entry = transcript_line_to_entry(line, false)) entries.push_back(std::move(*entry));
  }
  if (!entries.empty()) store_host_entries(vq, hub, id, entries);
}

// Writes every session's kept entries while the store refuses them, one
// pass every few seconds, until none is left or the service is gone.
Task<void> retry_unstored_entries(std::weak_ptr<VqState> weak) {
  while (true) {
    auto vq = weak.lock();
    if (!vq) co_return;
    co_await vq->sleep(std::chrono::milliseconds(kUnstoredRetryMs));
    auto pass = [&vq] { return write_unstored_entries(*vq); };
    if (co_await run_blocking(pass)) {
      unstored_entries_of(vq->store_handle()).retry_ended();
      // One kept just after the last pass looked starts its own retry.
      if (!unstored_entries_of(vq->store_handle()).sessions().empty()) schedule_unstored_entries_retry(*vq);
      co_return;
    }
  }
}

}  // namespace

void store_host_entries(VqState& vq, const std::shared_ptr<SessionHub>& hub, const std::string& id,
                        const Json& entries, std::span<const std::string_view> texts) {
  if (!entries.is_array()) return;
  std::vector<Json> list(entries.begin(), entries.end());
  std::vector<Json> added = append_or_keep(vq, id, list, hub.get(), texts);
  if (added.empty()) return;
  note_person_entries(vq, id, added);
  Json patch{{"lastActivityAt", vq.now_ms()}, {"preview", mirror_entry_preview(added.back())}};
  patch_session_record(vq.store(), id, patch);
  if (!hub) return;
  // The reply's entry holds its text now: a screen joining later reads it there.
  const bool reply = std::ranges::any_of(added, [](const Json& e) { return member(e, "kind") == "assistant"; });
  if (reply) hub->clear_partial();
  Json shown = Json::array();
  for (auto& e : added) shown.push_back(std::move(e));
  hub->broadcast(Json{{"t", "entries"}, {"entries", std::move(shown)}});
}

bool write_unstored_entries(VqState& vq) {
  for (const std::string& id : unstored_entries_of(vq.store_handle()).sessions()) {
    std::vector<Json> kept = unstored_entries_of(vq.store_handle()).with_kept(id, {});
    auto added = append_session_entries_checked(vq.store(), id, kept, true);
    if (!added) return false;
    unstored_entries_of(vq.store_handle()).keep(id, {});
    if (added->empty()) continue;
    Json patch{{"lastActivityAt", vq.now_ms()}, {"preview", mirror_entry_preview(added->back())}};
    (void)patch_session_record(vq.store(), id, patch);
  }
  note_unstored_owed(vq);
  return true;
}

void schedule_unstored_entries_retry(VqState& vq) {
  auto shared = vq.shared();
  std::shared_ptr<VqState> self = shared ? shared->vq.get() : nullptr;
  if (!self || !unstored_entries_of(vq.store_handle()).claim_retry()) return;
  boost::asio::co_spawn(vq.executor(), retry_unstored_entries(self), boost::asio::detached);
}

namespace {

// The removal's words for the machine's sessions.
std::string removal_note(VqState& vq, const std::string& machine_id) {
  auto row = get_machine_row(vq.store(), machine_id);
  return removed_machine_text(row ? row->machine.name : std::string());
}

}  // namespace

void tell_screens_of_removed_machine(VqState& vq, const std::string& machine_id) {
  const std::string note = removal_note(vq, machine_id);
  for (const Session& listed : list_session_briefs(vq.store())) {
    if (listed.machine_id != machine_id) continue;
    if (std::shared_ptr<SessionHub> hub = vq.find_session_hub(listed.id)) tell_machine_removed(*hub, note);
  }
}

void settle_sessions_of_removed_machine(VqState& vq, const std::string& machine_id) {
  // A turn cut here was cut by the removal: its note says so, as what is
  // sent to the session from now on is told.
  const std::string note = removal_note(vq, machine_id);
  for (const Session& listed : list_session_records(vq.store())) {
    if (listed.machine_id != machine_id) continue;
    std::shared_ptr<SessionHub> hub = vq.find_session_hub(listed.id);
    if (!hub) {
      store_unechoed_messages(vq, hub, listed.id);
      (void)settle_unrun_session(vq, listed, "restart", note);
      continue;
    }
    // Nothing the host there still sends is applied from here on.
    tell_machine_removed(*hub, note);
    auto status_held = hub->hold_status();
    // What the person sent there that never came back comes before the note.
    store_unechoed_messages(vq, hub, listed.id);
    auto session = get_session(vq.store(), listed.id);
    if (!session) continue;
    const bool had_run = hub->run_value().has_value();
    hub->set_run_status(nullptr);
    hub->clear_partial();
    settle_with_its_screens(vq, hub, *session, had_run, note);
  }
}

bool is_run_partial(const Json& message) { return json_member_or_null(message, "t") == "partial"; }

void relay_run_partial(SessionHub& hub, const Json& message) {
  hub.set_partial(make_shared_text(dump_compact(message)));
}

std::string mirror_entry_preview(const Json& entry) {
  const std::string text = message_content_text(json_member_or_null(entry, "content"));
  return std::string(cut_utf16(text, kMirrorPreviewUnits));
}

void apply_machine_stream_message(VqState& vq, const std::shared_ptr<SessionHub>& hub, const std::string& stream_id,
                                  const Json& message, std::string_view text) {
  if (!hub || !message.is_object()) return;
  // From the record's read to its write: a stop's own write waits.
  auto status_held = hub->hold_status();
  // The session's machine was removed: nothing its host still sent goes
  // after the removal's note.
  if (hub->machine_removed()) return;
  const std::string id = hub->session_id();
  auto session = get_session(vq.store(), id);
  if (!session || !session->claude_session_id || *session->claude_session_id != stream_id) return;
  const Json& t = member(message, "t");
  if (!t.is_string()) return;
  const std::string& kind = t.get_ref<const std::string&>();
  const std::string current = session->status;
  std::optional<std::string> status;    // worked out for the write-back
  std::optional<std::string> turn_end;  // what a turn's end made of the session

  if (kind == "partial") {
    relay_run_partial(*hub, message);
    return;
  }
  if (kind == "mcp") {
    const Json& mcp = member(message, "mcp");
    hub->set_run_mcp(mcp);
    record_run_mcp(vq, id, mcp);
    hub->broadcast(message);
    return;
  }
  if (kind == "note") {
    store_note(vq, hub, id, member(message, "text"));
    return;
  }
  if (kind == "moved") {
    const Json& next = member(message, "session");
    if (!next.is_string() || next.get_ref<const std::string&>().empty() || next == stream_id) return;
    patch_session_record(vq.store(), id, Json{{"claudeSessionId", next}});
    if (auto hubs = vq.hubs()) hubs->restart_machine_link(hub);
    return;
  }
  if (kind == "queue") {
    hub->set_run_queue(member(message, "queue"), member(message, "queued"));
    hub->broadcast(message);
    return;
  }
  if (kind == "tasks") {
    const Json& cause = member(message, "lostCause");
    store_tasks(vq, id, member(message, "tasks"),
                cause.is_string() ? std::optional<std::string>(cause.get<std::string>()) : std::nullopt);
    return;
  }
  if (kind == "norun") {
    const bool had_run = hub->run_value().has_value();
    (void)hub->note_turn_report(SessionHub::TurnReport::over);
    hub->set_run_status(nullptr);
    hub->clear_partial();
    // The host runs nothing for a turn the record says is live: it ended
    // without its stop under that turn (a machine's host killed and started
    // again). A message sent since this link began opening may have its
    // run there by now, and then speaks for the session itself.
    const bool sent = hub->with_link([](HubLink& link) { return link.turn_sent_since_opening(); });
    if (is_active_status(current) && !sent) {
      settle_with_its_screens(vq, hub, *session, had_run);
      return;
    }
    end_session_tasks(vq, id, "exited", false);
    if (had_run) hub->broadcast(Json{{"t", "run"}, {"run", nullptr}});
    return;
  }
  if (kind == "history" || kind == "entries") {
    store_host_entries(vq, hub, id, member(message, "entries"), compact_member_element_texts(text, message, "entries"));
    return;
  }
  if (kind == "queue-back") {
    hub->broadcast(message);
    return;
  }
  if (kind == "error") {
    hub->note_mirrored_status("failed", "failed");
    patch_session_record(vq.store(), id, Json{{"status", "failed"}, {"error", run_error_text(message)}});
    hub->broadcast(message);
    refresh_session_needs(vq, *hub);
    return;
  }

  // What the report tells of the run's turns; a person's Stop holds the
  // session stopped for the turn it cut (SessionHub::note_turn_report).
  using Report = SessionHub::TurnReport;
  auto report_of = [&](const Json& state) -> std::optional<Report> {
    if (kind == "result") return member(message, "stopped") == true ? Report::cut_end : Report::ended;
    if (kind == "approval" || kind == "approval-done") return Report::works;
    if (kind != "run" && kind != "state") return std::nullopt;
    if (state == "busy") return Report::works;
    if (kind == "run" || state == "exited") return Report::over;
    if (state == "idle") return Report::idles;
    return std::nullopt;
  };
  const Json* run = kind == "run" ? &member(message, "run") : nullptr;
  const Json& state = run != nullptr ? member(*run, "state") : member(message, "state");
  if (run != nullptr) hub->note_run_seen(text_member_of(*run, "key"));
  const std::optional<Report> report = report_of(state);
  const SessionHub::TurnVerdict verdict = report ? hub->note_turn_report(*report) : SessionHub::TurnVerdict{};
  // A turn that begins streams a new reply: the last one's text is not it.
  if (verdict.begins) hub->clear_partial();
  const std::string ended = is_active_status(current) ? "idle" : current;
  if (kind == "run") {
    hub->set_run_status(run->is_object() ? *run : Json(nullptr));
    if (run->is_object()) {
      if (const Json* mcp = json_member(*run, "mcp")) record_run_mcp(vq, id, *mcp);
      if (const Json* tasks = json_member(*run, "tasks"); tasks != nullptr && tasks->is_array())
        store_tasks(vq, id, *tasks, std::nullopt);
    }
    const Json& approvals = member(*run, "approvals");
    if (state != "busy") status = ended;
    else status = approvals.is_array() && !approvals.empty() ? "needs_you" : "running";
  } else if (kind == "state") {
    const Json& queued = member(message, "queued");
    hub->set_run_state(state, member(message, "editor"), member(message, "sessionId"),
                       queued.is_number() ? std::optional<Json>(queued) : std::nullopt);
    if (state == "busy") status = "running";
    else if (verdict.empty) status = hub->mirrored_status().last_turn_end.value_or(ended);
    else if (state == "idle" || state == "exited") status = ended;
    else status = current;
  } else if (kind == "result") {
    // The host says when a person's Stop cut the turn, whoever pressed it,
    // and when it handed claude the next turn at once (what waited in its
    // queue): the session is at work through that end.
    const bool ok = is_json_truthy(json_member(message, "ok"));
    const bool goes_on = member(message, "nextTurn") == true;
    turn_end = current == "stopped" || report == Report::cut_end ? "stopped" : ok ? "idle" : "failed";
    status = goes_on && *turn_end != "stopped" ? "running" : *turn_end;
  } else if (kind == "approval") {
    hub->add_run_approval(member(message, "approval"));
    status = "needs_you";
  } else if (kind == "approval-done") {
    const Json* approval = json_member(message, "id");
    hub->remove_run_approval(approval != nullptr ? std::optional<Json>(*approval) : std::nullopt);
    status = "running";
  } else {
    return;  // "ask" and other types change nothing in the mirror
  }
  if (verdict.held) status = "stopped";

  if (kind == "state" && member(message, "state") == "exited") turn_end = status;
  if (turn_end && verdict.held) turn_end = "stopped";
  hub->note_mirrored_status(*status, turn_end);
  if (*status != current) {
    Json patch{{"status", *status}};
    if (*status != "failed") patch["error"] = nullptr;
    patch_session_record(vq.store(), id, patch);
  }
  hub->broadcast(message);
  refresh_session_needs(vq, *hub);
  if (*status == "idle")
    if (auto hubs = vq.hubs()) hubs->start_idle_check(hub);
}

}  // namespace ax
