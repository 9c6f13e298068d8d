/*
 * Creates sessions and brings the person's messages to the machine that runs them. A new session
 * is checked, written to the store as "running" and only then started on its host; the outcome is
 * patched into the same record. A later message goes to the host session whose id that record
 * keeps, with a takeover or a fresh first turn when no run is there to receive it. Between awaits
 * the record and the session's hub can change, so later steps read them again instead of trusting
 * an earlier copy.
 */
#include "vq/session_start.hpp"

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/not_saved.hpp"
#include "common/text.hpp"
#include "hubs/session_hubs.hpp"
#include "machines/machine_records.hpp"
#include "models/run_profile.hpp"
#include "server/answers.hpp"
#include "sessions/run_model.hpp"
#include "store/checked_writes.hpp"
#include "store/machine_rows.hpp"
#include "store/session_blobs.hpp"
#include "store/session_rows.hpp"
#include "streams/session_list_item.hpp"
#include "transcripts/transcript_entry.hpp"
#include "vq/carry_note.hpp"
#include "vq/host_session_calls.hpp"
#include "vq/machine_reach.hpp"
#include "vq/run_options.hpp"
#include "vq/session_helpers.hpp"
#include "vq/session_resume.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

// A pass that finds the host's session unusable clears `claudeSessionId` and begins again. The
// limit ends the loop should an id be there again each time.
constexpr int kTurnAttempts = 4;
constexpr std::size_t kTitleUnits = 60;
// This limit and the label's are applied with cut_utf16, so they count UTF-16 units, not bytes.
constexpr std::size_t kPreviewUnits = 200;
constexpr std::size_t kProfileLabelUnits = 80;
// The device under which the event service drives sessions.
constexpr const char* kEventServiceDevice = "lumenpost";
// What a choice that could not be made from models.json refuses.
constexpr std::string_view kNotStarted = "The session could not be started";

// The body's space: none for the personal one.
std::optional<SpaceRef> space_of_body(const Json& body) {
  const Json& space = json_member_or_null(body, "space");
  const Json& id = json_member_or_null(space, "id");
  // An id that is missing or not a string counts as the personal space, like the personal id
  // itself. A team without a name is shown as "Team", and one without a slug takes its id.
  if (!id.is_string() || id.get<std::string>() == kPersonalSpace) return std::nullopt;
  SpaceRef out;
  out.id = id.get<std::string>();
  out.name = shown_member_text(space, "name").value_or("Team");
  out.slug = shown_member_text(space, "slug").value_or(out.id);
  return out;
}

Answer attachments_refusal(const ApiError& error) {
  return json_error_message_answer(error.status, error.code, error.message);
}

Json attachments_for_host(std::string_view session_id, const std::vector<Attachment>& attachments) {
  // An empty object adds no member when it is merged into a request, so callers merge the result
  // without asking whether there are files.
  if (attachments.empty()) return Json::object();
  return encode_attachments_for_forwarding(session_id, attachments);
}

// A session whose machine was removed here runs nowhere any more: it is
// answered as gone, not as a machine that may answer later.
Task<std::optional<Answer>> removed_machine_refusal(std::shared_ptr<VqState> vq, std::string machine_id) {
  // The job borrows the coroutine's parameters. They live in its frame, which stays while the job
  // is awaited; a detached job would need copies.
  auto read = [&vq, &machine_id] { return removed_machine_note(*vq, machine_id); };
  std::optional<std::string> note = co_await run_blocking(read);
  if (!note) co_return std::nullopt;
  co_return json_error_message_answer(410, "machine_removed", std::move(*note));
}

// What the session's mirror has applied so far (nothing without a hub).
SessionHub::MirroredStatus mirrored_reports(VqState& vq, const std::string& session_id) {
  // A snapshot to compare with a later one: a changed count means the host reported something in
  // between.
  auto hub = vq.find_session_hub(session_id);
  return hub ? hub->mirrored_status() : SessionHub::MirroredStatus{};
}

// What a send that failed is answered with: the removal's refusal when the
// session's machine was removed meanwhile (as a message sent after it is),
// else the host's answer.
Task<Answer> failed_send_answer(std::shared_ptr<VqState> vq, std::string machine_id, MachineAnswer sent) {
  if (auto refusal = co_await removed_machine_refusal(vq, std::move(machine_id))) co_return std::move(*refusal);
  co_return host_answer(sent);
}

// A call for what the person sent: it waits for a machine whose host is
// being started again.
Task<MachineAnswer> deliver(std::shared_ptr<VqState> vq, std::string machine_id, std::string path, Json body) {
  co_return co_await call_machine_api(std::move(vq), std::move(machine_id), "POST", std::move(path), std::move(body),
                                      MachineCallWait::after_restart);
}

}  // namespace

Json vq_session_json(VqState& vq, std::string_view session_id) {
  auto stored = get_shown_session_json(vq.store(), session_id);
  if (!stored) return nullptr;
  return session_list_item(vq.list_deps(vq.read_account_snapshot()), *stored);
}

Status store_session_attachments(VqState& vq, std::string_view session_id, const std::vector<Attachment>& attachments) {
  const std::int64_t at = vq.now_ms();
  // The first file that cannot be kept ends the loop, and nothing here takes back those inserted
  // before it. The caller sends no message in that case.
  for (const Attachment& file : attachments) {
    auto kept = insert_session_blob_checked(vq.store(), session_id, file.sha, file.name, file.type,
                                            static_cast<std::int64_t>(file.size), at, file.data, true);
    if (!kept) return std::unexpected(kept.error());
  }
  return {};
}

Answer list_session_attachments(VqState& vq, std::string_view session_id) {
  // A session that does not exist is a 404, while one without files answers an empty list. The
  // list describes the files and leaves their data out.
  if (!get_session(vq.store(), session_id)) return json_error_answer(404, "not_found");
  Json list = Json::array();
  for (const SessionBlob& blob : list_session_blobs(vq.store(), session_id)) {
    list.push_back(Json{{"sha", blob.sha}, {"name", blob.name}, {"type", blob.type}, {"size", blob.size},
                        {"at", blob.at}});
  }
  return json_answer(200, Json{{"attachments", std::move(list)}});
}

std::string automatic_session_title(std::string_view source) {
  // Without a line break find gives npos, and substr then takes the whole text. "Fix login\nand
  // add tests" is titled from "Fix login" alone; a first line that leaves nothing gives "New
  // session".
  std::string_view line = source.substr(0, source.find('\n'));
  std::string title = shorten_text(line, kTitleUnits);
  return title.empty() ? std::string("New session") : title;
}

// The order matters: the body is read and let go, the machine, team and account are checked, the
// profile is chosen, the record is written, and the host is asked last. A refusal before the write
// leaves no session behind. A start that fails after it leaves a "failed" one, which is answered
// beside the error so the caller can show it.
Task<Answer> create_vq_session(std::shared_ptr<VqState> vq, Json body, Json context, TreeBudget::Lease body_room) {
  // Nothing is written for a session this host's stop would refuse.
  if (host_is_stopping(*vq)) co_return host_answer(stopping_answer());
  std::string machine_id = text_member_of(body, "machineId");
  if (machine_id.empty()) machine_id = vq->this_machine_id();
  const std::string folder(trim_unicode(text_member_of(body, "folder")));
  const std::string text(trim_unicode(text_member_of(body, "text")));
  if (folder.empty()) co_return json_error_message_answer(400, "bad_cwd", "Choose a folder on that machine.");
  auto attachments = decode_message_attachments(body.is_object() ? json_member(body, "attachments") : nullptr,
                                                kMessageMaxFiles, kMessageMaxBytes);
  if (!attachments) co_return attachments_refusal(attachments.error());
  // A message of files alone is accepted; its title and preview are then made from the file names.
  if (text.empty() && attachments->empty())
    co_return json_error_message_answer(400, "no_prompt", "Say what the session should do.");

  const std::optional<SpaceRef> space = space_of_body(body);
  const std::string space_id = space ? space->id : std::string(kPersonalSpace);
  const Json& label_value = json_member_or_null(body, "profileLabel");
  const std::optional<std::string> label =
      label_value.is_string() ? std::optional<std::string>(label_value.get<std::string>()) : std::nullopt;
  struct Checked {
    std::optional<Answer> refusal;
    bool local = false;
    AccountSnapshot account;
    bool asked_known = false;
    std::optional<SpaceFiles> read;  // models.json's, when this host keeps models
  };
  // What is needed later is copied, because the body's tree is released below. `label_value` and
  // other references into `body` must not be used after that.
  Json agent = json_member_or_null(body, "agent");
  if (!agent.is_object()) agent = Json::object();
  const std::string asked = text_member_of(agent, "profile");
  // All the session takes of the body is read.
  let_tree_go(body, body_room);
  // These reads block, so they run as one job on the pool, and the first refusal ends it. The job
  // fills a value of its own that the coroutine takes over, so the two never work on it at the
  // same time.
  auto check_job = [&]() -> Checked {
    Checked out;
    Reach reach = resolve_machine_reach(*vq, machine_id, false);
    std::optional<Machine> row = get_machine(vq->store(), machine_id);
    // An unreachable machine that has a row passes, since it is known here; if it stays away, the
    // start itself reports that. A reachable machine without a row passes too, and the space check
    // below does not apply to it.
    if (reach.kind == Reach::Kind::unreachable && !row) {
      out.refusal = json_error_message_answer(404, "no_machine", "That machine is not known here.");
      return out;
    }
    out.account = vq->read_account_snapshot();
    if (space && out.account.left_team(space->id)) {
      out.refusal = json_error_message_answer(
          409, "former_team", fmt::format("You're no longer in {}: start the session in a space of yours.", space->name));
      return out;
    }
    if (row && !machine_in_space(*row, space_id)) {
      const std::string place = space ? space->name : std::string("Personal");
      const std::string name = row->name.empty() ? std::string("A machine") : row->name;
      out.refusal = json_error_message_answer(
          409, "not_in_space",
          fmt::format("{} isn't used in {}: add {} to it in Settings → Machines (Used in), or choose another machine.",
                      name, place, place));
      return out;
    }
    out.local = reach.kind == Reach::Kind::local;
    if (vq->models()) {
      // A choice is made from models.json as it is, or not at all; and from
      // this one read, with everything the session keeps and sends of it.
      auto read = read_space_files(*vq->models(), space_team_of(space));
      if (!read) {
        out.refusal = not_read_answer(kNotStarted, read.error());
        return out;
      }
      // Looked up before the next line moves `read` away. It stays false on a host that keeps no
      // models, so the refusal of unknown profiles also tests vq->models().
      out.asked_known = !asked.empty() && profile_in(*read, asked).has_value();
      out.read = std::move(*read);
    }
    return out;
  };
  Checked checked = co_await run_blocking(check_job);
  if (checked.refusal) co_return std::move(*checked.refusal);
  // A model this computer does not have is refused before anything is
  // written (the usual login is on every computer). Another machine's host
  // judges the profiles it has itself.
  if (checked.local && vq->models() && !asked.empty() && !checked.asked_known && asked != builtin_profile().id)
    co_return json_error_message_answer(400, "unknown_profile", std::string(kUnknownProfileText));

  // The agent choice: the request's wishes over the space's default; on
  // this computer the usual login gives way to the space's own where the
  // space does not offer it.
  std::optional<std::set<std::string>> signed_in;
  // The sign-ins matter only where the space's default may be needed on this computer. Otherwise
  // `signed_in` stays without a value, which means "not asked" and is not the same as an empty
  // set.
  if (checked.local && !checked.asked_known) {
    if (auto accounts = vq->run_sources().signed_in_accounts) signed_in = co_await accounts(space);
  }
  // The choice and the identity its record keeps, both from the one read.
  struct Chosen {
    AgentChoice choice;
    std::string identity;
  };
  auto choose = [&]() -> Chosen {
    // Without models there is no default to lay the wishes over, and the profile's id itself
    // serves as the identity.
    if (!checked.read) {
      AgentChoice choice = agent_choice_over(agent, AgentChoice{});
      return Chosen{choice, choice.profile};
    }
    const SpaceFiles& read = *checked.read;
    const AgentChoice base = default_choice_from(read.file, read.profiles, space_team_of(space), signed_in);
    AgentChoice choice = agent_choice_over(agent, base);
    choice.profile = resolve_profile_id(read.file, choice.profile);
    // The refusal above lets the usual login pass even when this space's files lack it. Such a
    // request reaches this line with a profile that profile_in does not find, and the space's
    // default takes its place. For another machine the id goes out as it is, since that host knows
    // its own profiles.
    if (checked.local && !profile_in(read, choice.profile)) choice.profile = base.profile;
    return Chosen{choice, session_identity_in(read, choice.profile)};
  };
  const Chosen chosen = choose();
  const AgentChoice& choice = chosen.choice;
  // This computer's run would be refused on an account whose entry is not
  // kept: nothing is written for it, neither the record nor the default.
  if (checked.local && checked.read) {
    if (auto refusal = unkept_account_refusal(*checked.read, choice.profile))
      co_return json_error_message_answer(refusal->status, refusal->code, refusal->message);
  }

  std::string source = text;
  if (source.empty()) {
    // Files "a.png" and "b.txt" without a text give "a.png, b.txt". The earlier check for an empty
    // message makes sure there is at least one name.
    for (const Attachment& file : *attachments) source += (source.empty() ? "" : ", ") + file.name;
  }
  // Set inside the write job and answered only at the end: a default that could not be saved
  // neither undoes the new session nor keeps it from starting.
  std::optional<Unkept> unkept;
  auto write_job = [&] {
    Json fields = Json::object();
    fields["title"] = automatic_session_title(source);
    fields["space"] = session_space_json(space);
    fields["machineId"] = machine_id;
    fields["folder"] = folder;
    fields["choice"] = agent_choice_json(choice);
    fields["identity"] = chosen.identity;
    fields["profileLabel"] = label ? Json(std::string(cut_utf16(*label, kProfileLabelUnits))) : Json(nullptr);
    // Written before the host has answered; run_first_turn changes it to "failed" if the start
    // does not work. Should this host end in between, the record has no `claudeSessionId`, so
    // settle_sessions_after_restart counts a session of this computer as not driven.
    fields["status"] = "running";
    fields["preview"] = std::string(cut_utf16(source, kPreviewUnits));
    fields["owner"] = checked.account.user_id;
    // The record and its attachments are kept together, or neither is.
    NewSessionContents contents;
    const std::int64_t at = vq->now_ms();
    for (const Attachment& file : *attachments)
      contents.blobs.push_back(
          NewSessionBlob{file.sha, file.name, file.type, static_cast<std::int64_t>(file.size), at, file.data});
    auto made = create_session_with_checked(vq->store(), fields, contents);
    if (!made) return made;
    if (vq->models()) {
      if (Status remembered = remember_space_agent_choice(*vq->models(), choice, space_team_of(space)); !remembered)
        unkept = Unkept{"The session is started, but its model as the space's default", remembered.error()};
    }
    return made;
  };
  Result<Session> stored = co_await run_blocking(write_job);
  // Nothing reaches claude for a session the store could not keep.
  if (!stored) co_return not_saved_answer("The new session", stored.error());
  Session session = std::move(*stored);

  Answer first = co_await run_first_turn(vq, session, text, context, std::move(*attachments), std::move(checked.read));
  // Read after the first turn, so the answer shows the status and error that turn wrote, not those
  // of `session`.
  Json shown = co_await session_json_on_pool(vq, session.id);
  if (first.status > 399) {
    Json with{{"session", shown}};
    co_return json_answer(first.status, merge_json_objects({first.body, with}));
  }
  // The answer does not wait for the title. The detached task outlives this coroutine, so it gets
  // copies and a weak pointer, and ends at once if the state is gone when it begins.
  std::weak_ptr<VqState> weak = vq;
  boost::asio::co_spawn(vq->executor(), title_session_task(weak, session.id, source), boost::asio::detached);
  if (unkept) co_return unkept_answer(*unkept, std::move(shown));
  co_return json_answer(201, Json{{"session", std::move(shown)}});
}

// A 500 that still carries the session: what was not kept is the extra named in `unkept`. A caller
// that took it for a failed start and tried again would create a second session.
Answer unkept_answer(const Unkept& unkept, Json shown) {
  Json out{{"error", "not_saved"},
           {"message", not_saved_sentence(unkept.what, unkept.why.message)},
           {"session", std::move(shown)}};
  return json_answer(500, std::move(out));
}

// Starts the session on its host and records how that went. It serves a new session and also one
// whose host id was cleared; the second has no `read` to hand on. Success needs a 201 that names
// the host's session, because later messages are addressed by that id.
Task<Answer> run_first_turn(std::shared_ptr<VqState> vq, Session session, std::string text, Json context,
                            std::vector<Attachment> attachments, std::optional<SpaceFiles> read) {
  // The seed stands before the text, set apart by a line of three dashes. A successful start
  // clears it in the record, so it is not sent twice; a failed one leaves it there for the next
  // try.
  std::string prompt = session.seed && !session.seed->empty() ? *session.seed + "\n\n---\n\n" + text : text;
  Result<Json> options = co_await build_run_options(vq, session, session.choice, context, std::move(read));
  if (!options) {
    const std::string reason = not_read_sentence(kNotStarted, options.error());
    Json failed{{"status", "failed"}, {"error", reason}};
    co_await patch_session_on_pool(vq, session.id, std::move(failed));
    co_return json_error_message_answer(500, options.error().code, reason);
  }
  Json start{{"cwd", session.folder}, {"prompt", std::move(prompt)}};
  Json files = attachments_for_host(session.id, attachments);
  Json body = merge_json_objects({context, start, files, *options});
  MachineAnswer answer = co_await deliver(vq, session.machine_id, "/api/sessions", std::move(body));
  const Json& reply = answer_json(answer);
  const Json& host_session = json_member_or_null(reply, "session");
  if (answer.status == 201 && host_session.is_string()) {
    Json started{{"claudeSessionId", host_session},
                 {"status", "running"},
                 {"error", nullptr},
                 {"lastActivityAt", vq->now_ms()},
                 {"seed", nullptr}};
    co_await patch_session_on_pool(vq, session.id, std::move(started));
    // Followed only once the record holds the new host id. The flag is true here and, for a later
    // turn, when the host answered with another session id.
    follow_host_stream(*vq, session.id, true);
    co_return json_answer(201, Json::object());
  }
  // The record keeps one reason, such as "HTTP 503" when the reply gives none, while the answer
  // passes on the host's own `error` and `message`. `reply` refers into `answer`, which must live
  // until both are made.
  std::string reason = host_answer_reason(reply).value_or(fmt::format("HTTP {}", answer.status));
  Json failed{{"status", "failed"}, {"error", reason}};
  co_await patch_session_on_pool(vq, session.id, std::move(failed));
  const Json& error = json_member_or_null(reply, "error");
  const Json& message = json_member_or_null(reply, "message");
  Json out = Json::object();
  out["error"] = error.is_null() ? Json("start_failed") : error;
  out["message"] = message.is_null() ? Json("The session did not start.") : message;
  // An answer below 400 got here without a usable session, so its status must not pass as success:
  // a 201 that names no session becomes 502, while a 404 stays 404.
  co_return json_answer(static_cast<std::uint16_t>(answer.status >= 400 ? answer.status : 502), std::move(out));
}

Task<void> title_session_task(std::weak_ptr<VqState> weak, std::string session_id, std::string source) {
  auto vq = weak.lock();
  if (!vq) co_return;
  auto session = co_await read_session_on_pool(vq, session_id);
  if (!session) co_return;
  AgentChoice choice = session->choice;
  // Changed in a local copy only; the choice stored with the session, which its turns run on,
  // stays as it is.
  choice.model = "haiku";
  Result<Json> options = co_await agent_options_for_host(vq, session->machine_id, choice, session->space);
  if (!options) co_return;  // no title on a model the person did not choose
  Json asked{{"text", source}};
  Json body = merge_json_objects({asked, *options});
  MachineAnswer answer = co_await call_machine_api(vq, session->machine_id, "POST", "/api/title", std::move(body));
  const std::string title = text_member_of(answer_json(answer), "title");
  if (title.empty()) co_return;
  auto job = [&vq, &session_id, &title] {
    // The host's answer may take a while, so the record is read again. A session gone by now, or
    // one whose title is no longer automatic, is left alone.
    auto now = get_session(vq->store(), session_id);
    if (now && now->title_auto) patch_session_record(vq->store(), session_id, Json{{"title", title}});
  };
  co_await run_blocking(job);
}

// Each pass reads the record afresh and takes one of two ways: a session without a host id gets a
// first turn, any other gets the message at its host session. Example: pass one is answered
// "not_running", the takeover answers 404 and the id is cleared; pass two finds no id and starts a
// new host session with the same text. The files are not stored here, so a caller that has some
// stores them first.
Task<Answer> start_vq_session_turn(std::shared_ptr<VqState> vq, std::string session_id, std::string text,
                                   Json context, std::vector<Attachment> attachments) {
  if (host_is_stopping(*vq)) co_return host_answer(stopping_answer());
  Json message = merge_json_objects({context, Json{{"text", text}}, attachments_for_host(session_id, attachments)});
  // The turn's entries are kept in the store: a store that takes no change
  // now would leave claude with a turn the history lacks, so the message
  // waits for the person instead.
  Json active{{"lastActivityAt", vq->now_ms()}};
  Result<Json> kept = co_await patch_session_checked(vq, session_id, std::move(active));
  // Only a failed write stops the message. Another error falls through to the loop, which reads
  // the session itself and answers 404 when it is not there.
  if (!kept && is_write_failure(kept.error())) {
    const std::string why = "The message was not sent: the session's history could not be saved (" +
                            kept.error().message + ").";
    co_return json_error_message_answer(500, "not_saved", why);
  }
  for (int attempt = 0; attempt < kTurnAttempts; ++attempt) {
    auto session = co_await read_session_on_pool(vq, session_id);
    if (!session) co_return json_error_answer(404, "not_found");
    if (auto refusal = co_await removed_machine_refusal(vq, session->machine_id)) co_return std::move(*refusal);
    // Comes after the check for a removed machine, so a message refused for that reason does not
    // bring the session out of the archive.
    if (session->is_archived()) {
      Json back{{"archivedAt", nullptr}, {"archivedBy", nullptr}};
      co_await patch_session_on_pool(vq, session_id, std::move(back));
    }
    if (!session->claude_session_id) {
      Answer first = co_await run_first_turn(vq, *session, text, context, attachments);
      // A failed first turn is answered at once and not tried again; the passes of this loop are
      // for host sessions that turned out to be unusable.
      if (first.status > 399) co_return first;
      Json shown = co_await session_json_on_pool(vq, session_id);
      co_return json_answer(200, Json{{"session", shown.is_null() ? first.body : shown}});
    }
    const std::string host = *session->claude_session_id;
    const std::string messages_path = host_session_path(host, "/messages");
    // How often the session's mirror had heard its host report a status
    // when the message went: the host may report the turn's end before it
    // answers the message.
    SessionHub::MirroredStatus reports = mirrored_reports(*vq, session_id);
    // Until its status is written: the link reads a "norun" knowing of it.
    const TurnSendUnderWay sending(vq->find_session_hub(session_id));
    // Until its turn's status is written: a removal of the machine
    // meanwhile waits for it, and writes it into the history when it was
    // answered and the host's stream has not brought it yet.
    SentMessageGoing going(vq->sent_messages(), session_id, session->machine_id, text, vq->now_ms());
    // The two guards above belong to this pass, so `continue` and each return end them as well.
    // `message` is passed as a copy because it may have to go again after a takeover.
    MachineAnswer sent = co_await deliver(vq, session->machine_id, messages_path, message);
    // Only this error leads to a takeover. A 409 for another reason keeps its place in `sent` and
    // is answered further down.
    if (sent.status == 409 && text_member_of(answer_json(sent), "error") == "not_running") {
      Result<Json> body = co_await takeover_body(vq, *session, context);
      if (!body) co_return not_read_answer("The message could not be sent", body.error());
      MachineAnswer taken = co_await deliver(vq, session->machine_id, host_session_path(host, "/takeover"), *body);
      const Json& reply = answer_json(taken);
      if (taken.status == 200) {
        const bool fresh = json_member_or_null(reply, "newSession") == true;
        Json carried = json_member_or_null(reply, "carried");
        // The note is written before the message goes again, so it comes before what the new turn
        // adds to the history.
        auto note_job = [&vq, &session, &carried, fresh] { write_carry_note(*vq, *session, carried, fresh); };
        co_await run_blocking(note_job);
        // Taken again because the host may have reported during the takeover. Against the old
        // counts, such a report could pass for the end of the turn that is only now being sent.
        reports = mirrored_reports(*vq, session_id);
        sent = co_await deliver(vq, session->machine_id, messages_path, message);
      } else if (taken.status == 404) {
        // The host does not have this session any more. With the id cleared, the next pass takes
        // the first-turn path.
        Json gone{{"claudeSessionId", nullptr}};
        co_await patch_session_on_pool(vq, session_id, std::move(gone));
        continue;
      } else if (session->seed && !session->seed->empty()) {
        Json gone{{"claudeSessionId", nullptr}};
        co_await patch_session_on_pool(vq, session_id, std::move(gone));
        continue;
      } else {
        // The machine may have been removed since this pass began. That refusal comes first,
        // before the session is marked "failed".
        if (auto refusal = co_await removed_machine_refusal(vq, session->machine_id)) co_return std::move(*refusal);
        std::string reason = host_answer_reason(reply).value_or("undefined");
        Json failed{{"status", "failed"}, {"error", reason}};
        co_await patch_session_on_pool(vq, session_id, std::move(failed));
        co_return host_answer(taken);
      }
    }
    if (sent.status == 403) {
      // Covers the first send and the one after a takeover alike. The message goes once more at
      // most: a second 403, or one from another editor, stays in `sent` and is answered below.
      const bool taken = co_await take_over_for_event_service(vq, *session, host, sent, context);
      if (taken) {
        reports = mirrored_reports(*vq, session_id);
        sent = co_await deliver(vq, session->machine_id, messages_path, message);
      }
    }
    if (sent.status != 200) co_return co_await failed_send_answer(vq, session->machine_id, std::move(sent));
    going.taken();
    const Json& sent_reply = answer_json(sent);
    const Json& given = json_member_or_null(sent_reply, "session");
    std::optional<std::string> moved;
    // A host that answers with another id has moved the session. The record must take the new id,
    // or the next message would go to the old one.
    if (given.is_string() && given.get<std::string>() != host) moved = given.get<std::string>();
    auto store_job = [&vq, &session_id, &moved, &reports] {
      // Since the message went, the host reported the turn's end, or that
      // it waits for the person: that stands over "running" (an older
      // report arriving late does not).
      auto spoken = [&]() -> std::optional<std::string> {
        // After a move the hub's counts were taken for the old host session and say nothing about
        // this turn, so they are not asked.
        auto hub = moved ? nullptr : vq->find_session_hub(session_id);
        if (!hub) return std::nullopt;
        SessionHub::MirroredStatus m = hub->mirrored_status();
        // Equal counts mean nothing was heard since the message went. Example: 5 reports with 2
        // turn ends before, 7 with 3 now, and the status "idle": the turn is already over and
        // "idle" is kept. With 6 and still 2, only "needs_you" would stand over "running".
        if (m.reports == reports.reports) return std::nullopt;
        if (m.turn_ends != reports.turn_ends || m.status == "needs_you") return m.status;
        return std::nullopt;
      };
      Json patch{{"lastActivityAt", vq->now_ms()}, {"seed", nullptr}};
      // On this path the host's status goes in with the time and the cleared seed, and the stored
      // `error` is left as it is.
      if (auto said = spoken()) {
        patch["status"] = *said;
        patch_session_record(vq->store(), session_id, patch);
        return;
      }
      auto now = get_session(vq->store(), session_id);
      // With nothing newer from the host, a stored "needs_you" is kept, since "running" would hide
      // that the session waits for the person. After a move it belonged to the old host session
      // and does not count.
      const bool waiting = !moved && now && now->status == "needs_you";
      const std::string written = waiting ? "needs_you" : "running";
      patch["status"] = written;
      patch["error"] = nullptr;
      if (moved) patch["claudeSessionId"] = *moved;
      patch_session_record(vq->store(), session_id, patch);
      // A second look after the write: a report that arrived between the first look and the write
      // may have stored its status just before "running" replaced it. This puts the host's word
      // back.
      if (auto said = spoken(); said && *said != written)
        patch_session_record(vq->store(), session_id, Json{{"status", *said}});
    };
    co_await run_blocking(store_job);
    follow_host_stream(*vq, session_id, moved.has_value());
    Json shown = co_await session_json_on_pool(vq, session_id);
    co_return json_answer(200, Json{{"session", std::move(shown)}});
  }
  // Reached only when each pass ended by clearing the host id; all other ways through the loop
  // return from inside it.
  co_return json_error_message_answer(502, "start_failed", "The session did not start.");
}

// Checks the message and stores its files, then leaves the sending to start_vq_session_turn. The
// files come first, so the history does not get a turn whose attachments are missing from the
// store.
Task<Answer> send_vq_message(std::shared_ptr<VqState> vq, std::string session_id, std::string text, Json context,
                             Json attachments_value, TreeBudget::Lease body_room) {
  auto session = co_await read_session_on_pool(vq, session_id);
  if (!session) co_return json_error_answer(404, "not_found");
  auto attachments = decode_message_attachments(attachments_value.is_null() ? nullptr : &attachments_value,
                                                kMessageMaxFiles, kMessageMaxBytes);
  // The decoded files are all that is needed from here on, so the JSON tree and its room are given
  // up before the slower store and host calls, also when decoding failed.
  let_tree_go(attachments_value, body_room);
  if (!attachments) co_return attachments_refusal(attachments.error());
  std::string trimmed(trim_unicode(text));
  // White space alone counts as no text. With a file beside it the message goes out with an empty
  // text.
  if (trimmed.empty() && attachments->empty()) co_return json_error_answer(400, "empty");
  // Nothing is kept for a message the stop refuses.
  if (host_is_stopping(*vq)) co_return host_answer(stopping_answer());
  auto job = [&vq, &session_id, &attachments] { return store_session_attachments(*vq, session_id, *attachments); };
  // Nothing reaches claude whose files the store could not keep.
  if (Status kept = co_await run_blocking(job); !kept) co_return not_saved_answer("The message's files", kept.error());
  co_return co_await start_vq_session_turn(vq, session_id, std::move(trimmed), std::move(context),
                                           std::move(*attachments));
}

// True only when the refusal names the event service as the editor, the asking device is a
// different one, and the host answered the takeover with 200. In all other cases it is false and
// the caller answers with the refusal it already has.
Task<bool> take_over_for_event_service(std::shared_ptr<VqState> vq, Session session, std::string host_session,
                                       const MachineAnswer& refused, Json context) {
  // `refused` and `reply` refer to the caller's answer across the awaits below. That holds because
  // the caller awaits this call and replaces its answer only afterwards.
  const Json& reply = answer_json(refused);
  if (refused.status != 403 || text_member_of(reply, "error") != "not_editor") co_return false;
  if (text_member_of(json_member_or_null(reply, "editor"), "device") != kEventServiceDevice) co_return false;
  const Json& asking = json_member_or_null(context, "device");
  if (asking.is_string() && asking.get<std::string>() == kEventServiceDevice) co_return false;
  Result<Json> body = co_await takeover_body(vq, session, context);
  if (!body) co_return false;
  MachineAnswer taken = co_await deliver(vq, session.machine_id, host_session_path(host_session, "/takeover"), *body);
  co_return taken.status == 200;
}

}  // namespace ax
