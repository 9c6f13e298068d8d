/*
 * Carries out what a person asks of a session's run: stopping, taking over, releasing, answering
 * an approval, changing the agent or deleting the session. The session row is read first, and the
 * work then moves between the machine's host, reached by awaited calls, and the local store,
 * reached by blocking jobs. The order of the two decides what a failure leaves behind. A change of
 * agent within one identity stores before it tells the host, a change to another identity asks the
 * host before it stores, and a deletion removes the record before the transcript.
 */
#include "vq/session_drive.hpp"

#include <fmt/format.h>

#include "common/not_saved.hpp"
#include "common/text.hpp"
#include "hubs/session_hubs.hpp"
#include "models/run_profile.hpp"
#include "server/answers.hpp"
#include "sessions/run_model.hpp"
#include "store/checked_writes.hpp"
#include "store/session_rows.hpp"
#include "vq/carry_note.hpp"
#include "vq/host_session_calls.hpp"
#include "vq/machine_reach.hpp"
#include "vq/run_options.hpp"
#include "vq/session_checks.hpp"
#include "vq/session_extras.hpp"
#include "vq/session_helpers.hpp"
#include "vq/session_mcp_refresh.hpp"
#include "vq/session_start.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

constexpr std::size_t kProfileLabelUnits = 80;
constexpr const char* kTooOldText = "that machine's Pelorcast is too old to carry a conversation: update it";

Answer not_started() { return json_error_message_answer(409, "not_running", kNotStartedText); }

bool hub_is_busy(const VqState& vq, const std::string& session_id) {
  auto hub = vq.find_session_hub(session_id);
  return hub && hub_run_state(hub->run_value()) == "busy";
}

// What the person sends (a stop, a drive, an answer) waits for a machine
// whose host is being started again.
Task<MachineAnswer> ask_host(std::shared_ptr<VqState> vq, const Session& session, std::string action, Json body,
                             MachineCallWait wait = MachineCallWait::at_once) {
  // The Claude session id is dereferenced without a test, so callers must have made sure of it:
  // drive_vq_session does so for stop, drive, release and approval, change_agent by its own
  // branches.
  std::string path = host_session_path(*session.claude_session_id, "/" + action);
  co_return co_await call_machine_api(vq, session.machine_id, "POST", std::move(path), std::move(body), wait);
}

// Whether the host's answer to an interrupt says it cut a turn (one whose
// end it marks "stopped"); a host that does not say cut one when its run
// was busy.
bool interrupt_cut_a_turn(const Json& answer) {
  const Json& cut = json_member_or_null(answer, "cut");
  if (cut.is_boolean()) return cut.get<bool>();
  return json_member_or_null(json_member_or_null(answer, "run"), "state") == "busy";
}

// Asks the host to interrupt, then settles the stored status. An answer other than 200 leaves the
// status as it was, and the host's answer is passed on either way.
Task<Answer> stop_turn(std::shared_ptr<VqState> vq, Session session, Json context) {
  // Known before the host is asked: the mirror takes the end of the turn
  // the interrupt cuts for this stop, even when that end lands first.
  StopUnderWay stop(vq->find_session_hub(session.id));
  MachineAnswer answer =
      co_await ask_host(vq, session, "interrupt", std::move(context), MachineCallWait::after_restart);
  auto write_job = [&vq, &session, &answer, &stop] {
    const std::shared_ptr<SessionHub> hub = stop.hub();
    std::unique_lock<std::mutex> held;
    // Held to the end of the job, so that noting the answer, writing "stopped" and ending the stop
    // are one step to whoever else takes this lock.
    if (hub) held = hub->hold_status();
    if (answer.status == 200) {
      const Json& reply = answer_json(answer);
      const std::string run_key = text_member_of(json_member_or_null(reply, "run"), "key");
      // With a hub, note_stop_answered decides whether the status is written here, from whether a
      // turn was cut and the key of the run. Without one, "stopped" is written directly.
      if (!hub || hub->note_stop_answered(interrupt_cut_a_turn(reply), run_key))
        patch_session_record(vq->store(), session.id, Json{{"status", "stopped"}});
    }
    // Reached for failed answers too, so a refused interrupt does not leave the stop under way.
    stop.end();
  };
  co_await run_blocking(write_job);
  co_return host_answer(answer);
}

Task<Answer> drive_here(std::shared_ptr<VqState> vq, Session session, Json context) {
  Result<Json> body = co_await takeover_body(vq, session, context);
  if (!body) co_return not_read_answer("The session could not be taken over", body.error());
  MachineAnswer answer = co_await ask_host(vq, session, "takeover", std::move(*body), MachineCallWait::after_restart);
  // The carry note and the following of the host's stream belong to a takeover that worked; a
  // refusal is passed on without either.
  if (answer.status == 200) {
    const Json& reply = answer_json(answer);
    const bool fresh = json_member_or_null(reply, "newSession") == true;
    const Json carried = json_member_or_null(reply, "carried");
    auto note_job = [&vq, &session, &carried, fresh] { write_carry_note(*vq, session, carried, fresh); };
    co_await run_blocking(note_job);
    follow_host_stream(*vq, session.id, false);
  }
  co_return host_answer(answer);
}

Task<Answer> release_session(std::shared_ptr<VqState> vq, Session session, Json context) {
  McpApplied live = co_await apply_session_mcp(vq, session, context, true);
  // When the change was applied and the answer has plugins true, the reply says released false and
  // live true, and the host is not asked to release.
  if (live.applied && json_member_or_null(live.answer.body, "plugins") == true) {
    Json out{{"released", false}, {"live", true}, {"errors", json_member_or_null(live.answer.body, "errors")}};
    co_return json_answer(200, std::move(out));
  }
  auto busy_job = [&vq, &session] { return hub_is_busy(*vq, session.id); };
  if (co_await run_blocking(busy_job)) co_return json_error_message_answer(409, "busy", kBusyReleaseText);
  MachineAnswer answer = co_await ask_host(vq, session, "release", std::move(context));
  if (answer.status == 404 || answer.status == 409) co_return json_answer(200, Json{{"released", false}});
  Json body = answer_json(answer);
  // Setting a key on an array or a text would throw, so such a body is replaced first. A 502 then
  // goes out as 502 with released false.
  if (!body.is_object()) body = Json::object();
  body["released"] = answer.status == 200;
  co_return json_answer(static_cast<std::uint16_t>(answer.status), std::move(body));
}

Task<Answer> answer_approval(std::shared_ptr<VqState> vq, Session session, std::string approval_id, Json body,
                             Json context, TreeBudget::Lease body_room) {
  // Starts from the context and copies over only the three keys named; anything else in the body
  // is dropped. Being copies, they outlive the body, which is let go before the first wait.
  Json sent = context;
  for (std::string_view key : {"decision", "message", "answers"}) {
    if (const Json* value = body.is_object() ? json_member(body, key) : nullptr) sent[std::string(key)] = *value;
  }
  let_tree_go(body, body_room);
  const std::string action = "approvals/" + approval_id;
  MachineAnswer answer = co_await ask_host(vq, session, action, sent, MachineCallWait::after_restart);
  // A 403 gets one attempt at a takeover and, if that works, one repeat of the same request. The
  // second answer is returned whatever it is, so this cannot loop.
  if (answer.status == 403) {
    const bool taken = co_await take_over_for_event_service(vq, session, *session.claude_session_id, answer, context);
    if (taken) answer = co_await ask_host(vq, session, action, sent, MachineCallWait::after_restart);
  }
  co_return host_answer(answer);
}

// The reason a carry gave for not moving the conversation, as the note
// shows it.
std::string carry_refusal_reason(const MachineAnswer& answer, const Json& reply) {
  std::string reason;
  if (answer.status == 404 && text_member_of(reply, "error") == "no_route")
    reason = kTooOldText;
  else
    reason = host_answer_reason(reply).value_or(fmt::format("HTTP {}", answer.status));
  // The notes put their own full stop after the reason, so trailing ones go: "too busy.." becomes
  // "too busy".
  reason = std::string(trim_unicode(reason));
  while (reason.ends_with('.')) reason.pop_back();
  return reason;
}

// What the agent change works out before it asks anything.
struct AgentPlan {
  AgentChoice choice;
  Json label;  // a text or null
  // Equal old and new identities let the change be made in place; different ones mean the
  // conversation has to be carried.
  std::string old_identity;
  std::string new_identity;
  // models.json could not be read: the plan is made from what was last
  // read whole of it, and nothing may run on it.
  std::optional<Error> not_read;
};

AgentPlan plan_agent_change(const VqState& vq, const Session& session, const Json& body) {
  Json agent = json_member_or_null(body, "agent");
  if (!agent.is_object()) agent = Json::object();
  AgentPlan plan;
  plan.choice = agent_choice_over(agent, session.choice);
  if (vq.models()) {
    ShownModelsFile shown = show_models_file(*vq.models());
    if (shown.not_read) plan.not_read = Error{"not_read", *shown.not_read};
    plan.choice.profile = resolve_profile_id(shown.file, plan.choice.profile);
  }
  const Json& label = json_member_or_null(body, "profileLabel");
  // A label sent as text wins, cut to length. Otherwise the stored one is kept only while the
  // profile stays the same; for a new profile the label is null, so the old one's label does not
  // stick to it.
  if (label.is_string())
    plan.label = std::string(cut_utf16(label.get_ref<const std::string&>(), kProfileLabelUnits));
  else if (plan.choice.profile == session.choice.profile && session.profile_label)
    plan.label = *session.profile_label;
  plan.old_identity = session.identity;
  // An identity that is empty or just the profile id is turned into the shown label before it is
  // compared. With "p1" stored for profile "p1" and the label "Work", comparing the raw texts
  // would start a carry although the profile is the same.
  if (plan.old_identity.empty() || plan.old_identity == session.choice.profile)
    plan.old_identity = shown_identity_label(vq, session.choice.profile, session.space);
  plan.new_identity = shown_identity_label(vq, plan.choice.profile, session.space);
  return plan;
}

Status remember_choice(const VqState& vq, const Session& session, const AgentChoice& choice) {
  if (!vq.models()) return {};
  return remember_space_agent_choice(*vq.models(), choice, space_team_of(session.space));
}


// Makes the plan, then takes one of two ways. With the same identity, or without a Claude session
// id, the record is stored and a started session's host is told to switch. Otherwise the host is
// asked to release the run and carry the conversation, and the record is stored last, because
// whether it keeps its Claude session id depends on the host's answer.
Task<Answer> change_agent(std::shared_ptr<VqState> vq, Session session, Json body, Json context,
                          TreeBudget::Lease body_room) {
  auto plan_job = [&vq, &session, &body] { return plan_agent_change(*vq, session, body); };
  const AgentPlan plan = co_await run_blocking(plan_job);
  let_tree_go(body, body_room);
  // A session that runs changes to no model the person did not choose; one
  // that has not started keeps the choice in its record.
  if (plan.not_read && session.claude_session_id)
    co_return not_read_answer("The session's model could not be changed", *plan.not_read);
  Json fields{{"choice", agent_choice_json(plan.choice)}, {"identity", plan.new_identity}, {"profileLabel", plan.label}};

  if (plan.new_identity == plan.old_identity || !session.claude_session_id) {
    std::optional<Unkept> unkept;
    auto store_job = [&vq, &session, &fields, &plan, &unkept]() -> Status {
      auto patched = patch_session_record_checked(vq->store(), session.id, fields);
      if (!patched && is_write_failure(patched.error())) return std::unexpected(patched.error());
      // The record is written by now, so a failure to keep the space's default is set aside and
      // reported later instead of failing the change.
      if (Status remembered = remember_choice(*vq, session, plan.choice); !remembered)
        unkept = Unkept{"The session's model is changed, but as the space's default it", remembered.error()};
      return {};
    };
    if (Status kept = co_await run_blocking(store_job); !kept)
      co_return not_saved_answer("The session's model", kept.error());
    Json shown = co_await session_json_on_pool(vq, session.id);
    if (!session.claude_session_id) {
      if (unkept) co_return unkept_answer(*unkept, std::move(shown));
      co_return json_answer(200, Json{{"session", shown}});
    }
    // The run follows the record, whatever the default's save did.
    Result<Json> options = co_await build_run_options(vq, session, plan.choice, context);
    if (!options) co_return not_read_answer("The session's model could not be changed", options.error());
    Json switch_body = merge_json_objects({context, *options});
    MachineAnswer answer = co_await ask_host(vq, session, "agent", std::move(switch_body));
    if (unkept) co_return unkept_answer(*unkept, std::move(shown));
    const Json& reply = answer_json(answer);
    // A run that is not there has nothing to switch, and the record already holds the new choice,
    // so this 409 becomes a 200.
    if (answer.status == 409 && text_member_of(reply, "error") == "not_running")
      co_return json_answer(200, Json{{"session", shown}});
    Json with{{"session", shown}};
    Json merged = merge_json_objects({reply, with});
    co_return json_answer(static_cast<std::uint16_t>(answer.status), std::move(merged));
  }

  // Another account or provider: the conversation is carried there.
  auto busy_job = [&vq, &session] { return hub_is_busy(*vq, session.id); };
  // Tested before the release and before any write, so a busy session is refused with its record
  // untouched by this request.
  if (co_await run_blocking(busy_job)) {
    Json shown = co_await session_json_on_pool(vq, session.id);
    Json out{{"error", "busy"}, {"message", kBusyAgentText}, {"session", std::move(shown)}};
    co_return json_answer(409, std::move(out));
  }
  (void)co_await ask_host(vq, session, "release", context);
  auto run_job = [&vq, &session, &plan] {
    std::optional<std::string> label;
    if (plan.label.is_string()) label = plan.label.get<std::string>();
    return carry_run_of(*vq, plan.choice.profile, session.space, label);
  };
  const CarryRun run = co_await run_blocking(run_job);
  Result<Json> agent_options = co_await agent_options_for_host(vq, session.machine_id, plan.choice, session.space);
  if (!agent_options) co_return not_read_answer("The session's model could not be changed", agent_options.error());
  Json carry_body = merge_json_objects({context, *agent_options});
  MachineAnswer answer = co_await ask_host(vq, session, "carry", std::move(carry_body));
  const Json& reply = answer_json(answer);

  bool carried = true;
  std::string note;
  if (answer.status == 200) {
    note = carry_success_note(run.label, run.account_run, json_member_or_null(reply, "carried"));
  } else if (text_member_of(reply, "error") == "machine_unreachable" || answer.status == 502 ||
             answer.status == 503) {
    // A host that could not be reached has not refused, so carried stays true and the id is kept
    // for the next message to continue with.
    note = fmt::format(
        "Now on {}: this conversation continues {} with the next message (its history is copied then, if it has to "
        "be).",
        run.label, run.account_run ? "on that account" : "with that model");
  } else {
    carried = false;
    const std::string reason = carry_refusal_reason(answer, reply);
    note = run.account_run
               ? fmt::format("Now on {}: the next message starts a new Claude session in this folder on that account "
                             "(this conversation couldn't move to it: {}).",
                             run.label, reason)
               : fmt::format("Now on {}: the next message starts a new session in this folder (this conversation "
                             "couldn't move to it: {}).",
                             run.label, reason);
  }

  // The old run was asked to let go, so "running" and "needs_you" become "idle", while a status
  // such as "stopped" is kept.
  fields["status"] = is_active_status(session.status) ? std::string("idle") : session.status;
  // Clearing the id is what lets the next message start a new session, as the refusal note says.
  if (!carried) fields["claudeSessionId"] = nullptr;
  std::optional<Unkept> unkept;
  auto store_job = [&vq, &session, &fields, &plan, &note, &run, &unkept]() -> Status {
    auto patched = patch_session_record_checked(vq->store(), session.id, fields);
    if (!patched && is_write_failure(patched.error())) return std::unexpected(patched.error());
    // The session is moved: what follows is told, and the rest still done.
    if (auto noted = append_note_entry(*vq, session.id, note, run.label); !noted && is_write_failure(noted.error()))
      unkept = Unkept{fmt::format("The session is now on {}, but the note of its move", run.label), noted.error()};
    // The default is saved even when the note failed, because the call runs before unkept is
    // tested; only the first failure is reported.
    if (Status remembered = remember_choice(*vq, session, plan.choice); !remembered && !unkept)
      unkept = Unkept{fmt::format("The session is now on {}, but as the space's default that model", run.label),
                      remembered.error()};
    // Reached only once the record's write has not failed; a failed write returns above and leaves
    // the link as it was.
    if (auto hub = vq->find_session_hub(session.id))
      if (auto hubs = vq->hubs()) hubs->restart_machine_link(hub);
    return {};
  };
  // The far host may have carried the conversation already: the answer
  // says the session here was not moved with it.
  if (Status kept = co_await run_blocking(store_job); !kept)
    co_return not_saved_answer(fmt::format("The session's move to {}", run.label), kept.error());
  Json shown = co_await session_json_on_pool(vq, session.id);
  if (unkept) co_return unkept_answer(*unkept, std::move(shown));
  // newSession is the opposite of carried. With an unreachable host the reply has carried true and
  // newSession false, and the warning tells that the move is still to come.
  Json out{{"session", std::move(shown)},
           {"newSession", !carried},
           {"accountChanged", true},
           {"carried", carried},
           {"warning", note}};
  co_return json_answer(200, std::move(out));
}

}  // namespace

Task<Answer> drive_vq_session(std::shared_ptr<VqState> vq, std::string session_id, std::string action,
                              std::string approval_id, Json body, Json context, TreeBudget::Lease body_room) {
  std::optional<Session> session = co_await read_session_on_pool(vq, session_id);
  if (!session) co_return json_error_answer(404, "not_found");
  // Comes before the test for a Claude session id because a session that has not started can
  // change its agent too. The other actions need the id, so an unknown action answers 409 on a
  // session without one and 404 on a session with one.
  if (action == "agent")
    co_return co_await change_agent(vq, std::move(*session), std::move(body), std::move(context),
                                    std::move(body_room));
  // Only the answer to an approval reads more of the body.
  if (action != "approval") let_tree_go(body, body_room);
  if (!session->claude_session_id) co_return not_started();
  if (action == "stop") co_return co_await stop_turn(vq, std::move(*session), std::move(context));
  if (action == "drive") co_return co_await drive_here(vq, std::move(*session), std::move(context));
  if (action == "release") co_return co_await release_session(vq, std::move(*session), std::move(context));
  if (action == "approval")
    co_return co_await answer_approval(vq, std::move(*session), std::move(approval_id), std::move(body),
                                       std::move(context), std::move(body_room));
  co_return json_error_answer(404, "no_route");
}

Task<Answer> delete_vq_session(std::shared_ptr<VqState> vq, std::string session_id, Json context) {
  std::optional<Session> session = co_await read_session_on_pool(vq, session_id);
  if (!session) co_return json_error_answer(404, "not_found");
  // The record goes first: a store that refuses the deletion leaves the
  // session whole, its transcript too.
  auto job = [&vq, &session_id]() -> Result<bool> {
    auto deleted = delete_session_checked(vq->store(), session_id);
    // An error and a plain false both go back as they are, so needs are closed only for a record
    // that was really deleted.
    if (!deleted || !*deleted) return deleted;
    if (auto board = vq->needs()) close_session_needs(*board, session_id, "deleted", vq->now_ms());
    return true;
  };
  Result<bool> deleted = co_await run_blocking(job);
  if (!deleted) co_return not_saved_answer("The session's deletion", deleted.error());
  // Gone meanwhile, or its record no longer one the screens are shown.
  if (!*deleted) co_return json_error_answer(404, "not_found");
  if (auto hubs = vq->hubs())
    if (auto hub = hubs->find_session_hub(session_id)) hubs->close_machine_link(hub);
  // The session was read before its row went, so its machine and Claude ids are still at hand. The
  // transcript call's answer is dropped: the reply is ok even if the machine could not be reached.
  if (session->claude_session_id) {
    Json attach{{"attachTo", session_id}};
    Json body = merge_json_objects({context, attach});
    std::string path = host_session_path(*session->claude_session_id, "/transcript");
    (void)co_await call_machine_api(vq, session->machine_id, "DELETE", std::move(path), std::move(body));
  }
  co_return json_answer(200, Json{{"ok", true}});
}

}  // namespace ax
