// Taking a session over, carrying its conversation into an agent's
// configuration folder, and switching the agent of a running session.
#include <sys/stat.h>

#include <variant>

#include "common/not_saved.hpp"
#include "runner/claude_process.hpp"
#include "server/answers.hpp"
#include "runner/live_mcp.hpp"
#include "sessions/session_routes.hpp"
#include "sessions/thinking_retry.hpp"
#include "transcripts/claude_transcripts.hpp"
#include "transcripts/transcript_carry.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

// What a carry did, in the form the three routes share. When `ok` is false, `failure` holds a
// clause without a final full stop, because the callers put it inside a sentence; the counts and
// `moved` then keep their defaults.
struct CarryResult {
  bool ok = false;
  bool not_found = false;  // failure: the history is not on this computer
  std::string failure;     // the failure's text
  std::uint64_t copied = 0, kept = 0, stripped = 0;
  bool moved = false;  // the conversation now lies in another configuration folder
};

Json carried_json(const CarryResult& c) {
  return Json{{"copied", c.copied}, {"kept", c.kept}, {"stripped", c.stripped}, {"moved", c.moved}};
}

// Blocks. Brings the conversation into the folder the run will use.
CarryResult carry_conversation(SessionsContext& context, const std::string& id, const RunRequest& request) {
  CarryResult out;
  // The target follows from the run's prepared environment, so the model has to be settled before
  // a carry: choosing another account afterwards would leave the history in the wrong folder.
  fs::path target = run_config_folder(request.model.env);
  // The history is searched for in the configuration folders of the stored profiles, while the
  // thinking rule comes from the profile that will continue it.
  CarryOutcome outcome = carry_session_transcript(claude_config_dirs(profile_config_dirs(context.models.models)), target, id,
                                                  profile_thinking_rule(request.model.profile));
  if (std::holds_alternative<CarryNotFound>(outcome)) {
    out.not_found = true;
    out.failure = "its history isn't on this computer any more";
  } else if (auto* missing = std::get_if<CarryNoTarget>(&outcome)) {
    out.failure = "that account isn't signed in on this computer (" + missing->folder.string() + " is missing)";
  } else if (auto* failed = std::get_if<CarryFailed>(&outcome)) {
    out.failure = "its history could not be copied: " + failed->message;
  } else {
    // std::get throws if the variant holds anything else, so a new outcome needs its own branch
    // above.
    const auto& done = std::get<CarryDone>(outcome);
    out.ok = true;
    out.copied = done.copied;
    out.kept = done.unchanged;
    out.stripped = done.removed;
    // Compared as folders, so a carry that only rewrites the history where it lies reports `moved`
    // false.
    out.moved = !same_folder(done.source_folder, target);
    // Noted only when something was written. With copied 0, kept 3 and stripped 0 the transcript
    // is as it was, and nothing is noted.
    if (out.copied > 0 || out.stripped > 0) context.note_transcript_rewrite(id);
  }
  return out;
}

// The notes of a carry that succeeded.
void add_carry_notes(const CarryResult& carried, const std::string& label, std::vector<std::string>& notes) {
  // Both conditions count: a copy within the same folder changes nothing the person needs to know
  // about. The thinking note below is independent, so one carry can add both.
  if (carried.copied > 0 && carried.moved) {
    notes.push_back("Its history was copied to the Claude Code folder " + label + " runs with.");
  }
  if (carried.stripped > 0) {
    notes.push_back("The thinking blocks another vendor wrote were left out of the copy " + label +
                    " continues from (it can't take them).");
  }
}

// A missing record or entrypoint gives "a terminal", since a null value does not equal the string.
std::string describe_open_place(const Json& running) {
  return running.is_object() && running.value("entrypoint", Json()) == "claude-vscode" ? "VSCode" : "a terminal";
}

// stat follows links, so a link to a folder counts as one; any error, such as a missing path or no
// permission, counts as no folder.
bool exists_folder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Joins with single spaces: "A." and "B." give "A. B.", and an empty list gives an empty string.
std::string join_notes(const std::vector<std::string>& notes) {
  std::string out;
  for (const std::string& n : notes) out += (out.empty() ? "" : " ") + n;
  return out;
}

// The configuration folder whose "projects" holds the transcript.
std::optional<fs::path> transcript_config_folder(const fs::path& transcript, const std::vector<std::string>& folders) {
  std::error_code ec;
  // Links are resolved on both sides, so a "projects" folder reached through a link still matches.
  // Where a path can't be resolved, its absolute form is compared instead.
  fs::path file = fs::canonical(transcript, ec);
  if (ec) file = fs::absolute(transcript, ec);
  for (const std::string& folder : folders) {
    fs::path projects = fs::canonical(fs::path(folder) / "projects", ec);
    if (ec) projects = fs::absolute(fs::path(folder) / "projects", ec);
    // Compares whole path components, not characters: /a/projects holds /a/projects/x/s.jsonl but
    // not /a/projects2/s.jsonl. Reaching the end of `projects` means that all of it is a prefix of
    // the file's path. The first folder that matches wins.
    auto [p, f] = std::mismatch(projects.begin(), projects.end(), file.begin(), file.end());
    if (p == projects.end()) return fs::path(folder);
  }
  return std::nullopt;
}

// Finds the first profile that is not custom and whose folder is the given one. Several profiles
// may share a folder, so their order decides. A profile without a folder of its own stands for the
// default one.
std::optional<ModelProfile> find_account_for_config_folder(const std::vector<ModelProfile>& profiles,
                                                           const fs::path& folder) {
  for (const ModelProfile& p : profiles) {
    if (p.is_custom()) continue;
    fs::path dir = p.config_dir && !p.config_dir->empty() ? fs::path(*p.config_dir) : claude_config_dir();
    if (same_folder(dir, folder)) return p;
  }
  return std::nullopt;
}

// An empty config_dir means the same as none: the default folder. The account search above applies
// the same rule, and the two must agree, or a take-over would look for another account although
// the chosen one already fits.
fs::path profile_folder(const ModelProfile& p) {
  return p.config_dir && !p.config_dir->empty() ? fs::path(*p.config_dir) : claude_config_dir();
}

// What the disk says about a session. With `found` false the other members keep their defaults.
// `cwd_ok` is true only when the transcript names a folder that exists now, and `cwd` is filled
// only then.
struct TakeoverPlace {
  fs::path transcript;
  Json running;  // the running Claude Code record, or null
  std::string cwd;
  std::optional<fs::path> config_folder;
  bool found = false;
  bool cwd_ok = false;
};

// Blocks: it searches folders and reads the transcript, so the take-over runs it on the blocking
// pool.
TakeoverPlace find_takeover_place(const SessionsContext& context, const std::string& id) {
  TakeoverPlace place;
  auto dirs = claude_config_dirs(profile_config_dirs(context.models.models));
  auto transcript = newest_transcript_in(dirs, id);
  if (!transcript) return place;
  place.found = true;
  place.transcript = *transcript;
  Json running = running_sessions_json();
  place.running = running.contains(id) ? running[id] : Json();
  std::error_code ec;
  auto size = fs::file_size(*transcript, ec);
  // A size that can't be read, or a transcript without a usable summary, does not undo `found`:
  // the session is then refused as "no_cwd", not as "not_found".
  if (!ec) {
    auto summary = summarize_transcript(*transcript, static_cast<std::int64_t>(size), modified_ms(*transcript));
    if (summary && summary->cwd && exists_folder(*summary->cwd)) {
      place.cwd = *summary->cwd;
      place.cwd_ok = true;
    }
  }
  place.config_folder = transcript_config_folder(*transcript, dirs);
  return place;
}

// Reads the flag under the run's mutex, because the state is shared with other tasks.
bool run_release_asked(SessionRun& run) {
  std::lock_guard lock(run.mutex);
  return run.state.stop_requested;
}

// Answers a take-over of a session that already runs here: the run goes on and only its steering
// screen changes. No model is read, nothing is carried and no claude is started.
Answer moved_here(const SessionsContext& context, const std::shared_ptr<SessionRun>& run, const std::string& id,
                  const Json& body) {
  // The browser profile's window may be shown or hidden from here on;
  // nothing else of the choice applies to a run that goes on.
  BrowserChoice browser = read_browser_choice(body);
  if (!browser.session.empty()) context.browsers->set_headless_for_run(run.get(), browser.headless);
  RunEvents events;
  {
    RunLock lock(*run, events);
    // The editor is replaced and its state event added under one lock, so the event matches the
    // new editor. The snapshot below is taken after the lock ends and shows the change too.
    run->state.editor = read_screen_identity(body);
    add_state_event(run->state, events, true);
  }
  Json out = Json::object();
  out["session"] = id;
  out["run"] = snapshot_run(*run);
  out["moved"] = true;
  return json_answer(200, std::move(out));
}

}  // namespace

// Makes the session run here for the asking screen. A live run just changes screens; a released
// one is waited out first. Otherwise the transcript is located, the model chosen, the history
// carried and claude started, in that order, since each step needs the result of the one before.
Task<Answer> take_over_session(std::shared_ptr<SessionsContext> context, std::string id, ApiRequest& request) {
  // Once the stop has begun no run starts: said at once.
  if (context->runs->closed_for_stop())
    co_return json_error_message_answer(503, "stopping", std::string(kHostStoppingText));
  // Only what it reads stays of the body while it waits for the session.
  request.keep_body_members(kRunBodyMembers);
  // A reference into the request, so all reads of it must come before let_body_go below: the mode,
  // the carry flag, the start options and the screen.
  const Json& body = request.body;
  // A second take-over waits for the first, then finds its run.
  auto lock = context->takeover_lock(id);
  // The guard lives until the coroutine returns, across every wait below, so the new run is in the
  // table before the next take-over of this session looks for it.
  auto guard = co_await lock->lock();
  if (auto run = context->runs->find_live_run(id)) {
    // A released run is still ending, and would refuse every message: it
    // does not count. Once it has gone the session resumes as an idle one.
    if (!run_release_asked(*run)) co_return moved_here(*context, run, id, body);
    if (!co_await stop_run_and_wait_gone(run)) {
      co_return json_error_message_answer(409, "busy", "Its Claude Code is still stopping: try again in a moment.");
    }
  }
  auto find_job = [context, id] { return find_takeover_place(*context, id); };
  TakeoverPlace place = co_await run_blocking(std::move(find_job));
  if (!place.found) co_return json_error_answer(404, "not_found");
  // Anything but "fork" counts as "resume". A third mode, "new", can't be asked for: it is set
  // below when the carry fails.
  std::string mode = body.is_object() && body.value("mode", Json()) == "fork" ? "fork" : "resume";
  // Only a fork may start beside a claude that is working, because it continues as a copy. The
  // running record goes along with the refusal.
  if (place.running.is_object() && place.running.value("status", Json()) == "busy" && mode != "fork") {
    Json out = Json::object();
    out["error"] = "busy";
    out["message"] = "It is working right now (in " + describe_open_place(place.running) +
                     "). Wait until it stops, or continue it as a copy.";
    out["running"] = place.running;
    co_return json_answer(409, std::move(out));
  }
  if (!place.cwd_ok) co_return json_error_message_answer(409, "no_cwd", "Its folder is not on this computer any more.");

  // The start options are left out here and read from the body further down, so the body must stay
  // until then.
  auto run_request = co_await read_run_request(*context, request, false);
  if (!run_request) co_return api_error_answer(run_request.error());
  bool carry = body.is_object() && body.value("carry", Json()) == true;
  std::vector<std::string> notes;
  std::optional<std::string> account_note;
  // Points into run_request, whose model may be replaced below; it is read only before that.
  const ModelProfile& chosen = run_request->model.profile;
  // Applies when the history lies in another folder than the chosen account's and no carry was
  // asked for. Say it lies in folder A and the choice uses B: the account of A is looked for, so
  // the conversation stays where it is. With `carry` true the choice of B stands and the history
  // is copied there.
  if (place.config_folder && !carry && !chosen.is_custom() && !same_folder(*place.config_folder, profile_folder(chosen))) {
    ModelsStore models = context->models.models;
    std::optional<SpaceTeam> space = run_request->space;
    fs::path folder = *place.config_folder;
    // The account is looked for in the read of models.json the run was
    // chosen from, and the run chosen again from it.
    const ModelsFile& read = run_request->model.read;
    auto account_job = [models, space, folder, &read]() -> Result<std::optional<ModelProfile>> {
      auto files = space_files_of(models, read, space);
      if (!files) return std::unexpected(files.error());
      return find_account_for_config_folder(files->profiles, folder);
    };
    auto found = co_await run_blocking(std::move(account_job));
    if (!found) co_return not_read_answer("The session could not be taken over", found.error());
    // No account for that folder is not an error: the chosen one stays, and the carry below brings
    // the history to it.
    if (const std::optional<ModelProfile>& account = *found) {
      Json agent = agent_choice_json(run_request->model.choice);
      agent["profile"] = account->id;
      auto again = co_await prepare_run_model(context->models, agent, Json(), Json(), run_request->space, read);
      if (again) {
        // Replaced only after both waits, because `read` refers into the old model. If the second
        // preparation fails, the first choice stays and no account note is given.
        run_request->model = std::move(*again);
        account_note = "It continues on " + run_request->model.profile.label +
                       ", the Claude account this conversation ran on.";
      }
    }
  }
  // Comes after the account search, so the choice handed over is the final one. It is also before
  // the start, so a start that fails does not hold it back.
  co_await remember_agent_choice(*context, *run_request);
  // The job works on its own copy on another thread.
  RunRequest settings = *run_request;
  auto carry_job = [context, id, settings] { return carry_conversation(*context, id, settings); };
  CarryResult carried = co_await run_blocking(std::move(carry_job));
  std::string label = run_request->model.profile.label;
  Json carried_value;
  // A failed carry does not fail the take-over. The run starts without a conversation to resume,
  // even if a fork was asked for, and the reason goes into both the warning and `carried`.
  if (!carried.ok) {
    mode = "new";
    notes.push_back("Your first message starts a new Claude session in this folder with " + label + ": " +
                    carried.failure + ".");
    carried_value = Json{{"error", carried.failure}};
  } else {
    add_carry_notes(carried, label, notes);
    carried_value = carried_json(carried);
  }
  run_request->options = read_start_options(body);
  Editor editor = read_screen_identity(body);
  request.let_body_go();
  // A fork also passes the id, together with the fork flag, since claude needs the conversation it
  // copies. Only "new" passes none.
  std::optional<std::string> resume = mode == "new" ? std::nullopt : std::optional(id);
  auto started_run = co_await start_prepared_run(*context, place.cwd, resume, mode == "fork", editor, *run_request);
  if (!started_run) co_return json_error_message_answer(500, started_run.error().code, started_run.error().message);
  std::shared_ptr<SessionRun> run = std::move(*started_run);
  // A resumed run keeps the session's id and is entered under it. A fork or a new session has no
  // id of its own yet, so it is entered as awaiting under the old one, and the answer's `session`
  // is null.
  if (mode == "resume") {
    attach_thinking_watch(context, run, *run_request);
    context->runs->insert_run(id, run);
  } else {
    context->runs->insert_awaiting(id, run);
  }
  // Its screens find the run, and the history where the carry put it.
  context->runs->wake_streams(id);
  if (account_note) notes.push_back(*account_note);
  // A new session shares no conversation with the one still open, so the warning about a split
  // would not apply to it.
  if (mode != "new" && place.running.is_object()) {
    notes.push_back("It is still open in " + describe_open_place(place.running) +
                    ": when you are back at the computer, reopen the session there before typing, or the two will "
                    "split the conversation.");
  }
  Json out = Json::object();
  out["session"] = mode == "resume" ? Json(id) : Json();
  out["run"] = snapshot_run(*run);
  out["newSession"] = mode == "new";
  out["carried"] = std::move(carried_value);
  out["warning"] = notes.empty() ? Json() : Json(join_notes(notes));
  co_return json_answer(200, std::move(out));
}

// Brings the history to the chosen agent's folder without starting a claude. Unlike the take-over,
// it reports a failed carry as an error.
Task<Answer> carry_session(std::shared_ptr<SessionsContext> context, std::string id, ApiRequest& request) {
  request.keep_body_members(kRunRequestMembers);
  if (auto run = context->runs->find_live_run(id)) {
    // Gives a run up to five seconds to end but does not ask it to stop. The wait can also end by
    // its limit, so `exited` decides: a transcript still in use must not be rewritten.
    co_await wait_for_run_end(run, std::chrono::milliseconds(5000));
    if (!run->exited.get()) co_return json_error_message_answer(409, "running", "it still runs on that machine");
  }
  auto run_request = co_await read_run_request(*context, request, false);
  if (!run_request) co_return api_error_answer(run_request.error());
  request.let_body_go();
  RunRequest settings = *run_request;
  auto carry_job = [context, id, settings] { return carry_conversation(*context, id, settings); };
  CarryResult carried = co_await run_blocking(std::move(carry_job));
  // Checked before `ok`, which is false here as well, so that a missing history gets 404 and the
  // other failures 409.
  if (carried.not_found) co_return json_error_message_answer(404, "not_found", carried.failure);
  if (!carried.ok) co_return json_error_message_answer(409, "carry_failed", carried.failure);
  context->runs->wake_streams(id);
  co_return json_answer(200, Json{{"carried", carried_json(carried)}});
}

// Replaces the running claude with one on another agent, keeping the conversation where it can.
// All that can refuse the request comes before the old claude is stopped, so a refusal leaves the
// session running as it was.
Task<Answer> switch_session_agent(std::shared_ptr<SessionsContext> context, std::string id,
                                  ApiRequest& request) {
  request.keep_body_members(kRunBodyMembers);
  const Json& body = request.body;
  auto old_run = context->runs->find_live_run_or_alias(id);
  if (!old_run) co_return json_error_message_answer(409, "not_running", "Take over the session first.");
  if (auto refused = steering_guard(*old_run, body, "{} is steering this session.", false)) {
    co_return std::move(*refused);
  }
  if (get_run_state(*old_run) == kRunBusy) {
    co_return json_error_message_answer(409, "busy", "It is working: wait until it stops, or stop it first.");
  }
  auto run_request = co_await read_run_request(*context, request, true);
  if (!run_request) co_return api_error_answer(run_request.error());
  // What the body leaves out goes on as the running session has it.
  StartOptions& options = run_request->options;
  Json current_secrets = read_session_mcp_secrets(*old_run);
  // An empty set counts as left out, so the running session's secrets go on. Entries that are not
  // objects are skipped.
  if (options.mcp_secrets.empty() && current_secrets.is_object()) {
    for (const auto& [name, secret] : current_secrets.items()) {
      if (secret.is_object()) options.mcp_secrets[name] = McpSecret{secret.value("value", Json()), secret.value("domains", Json())};
    }
  }
  // Here the member's presence decides, not its content: an empty `connectors` list in the body is
  // the person's choice and stands, while a missing one takes over the running session's list.
  if (!body.is_object() || !body.contains("connectors")) options.connectors = list_session_connectors(*old_run);
  if (!body.is_object() || !body.contains("events")) options.events = session_events_on(*old_run);
  // All the switch takes of the body is read: it goes before the old
  // claude's end is waited for.
  request.let_body_go();
  co_await remember_agent_choice(*context, *run_request);
  // The same agent needs no restart: the old claude goes on and the answer shows its run. The
  // choice has already been handed over as the space's default by then.
  if (run_request->model.choice == old_run->config().agent) {
    co_return json_answer(200, Json{{"session", id}, {"run", snapshot_run(*old_run)}});
  }
  // Empty when the old run has not reported a conversation yet. There is then nothing to carry:
  // the new run starts plainly, without a note.
  std::optional<std::string> old_id = get_run_claude_session_id(*old_run);
  Editor editor = get_run_editor(*old_run);
  // The carry rewrites the transcript: only once the old claude has let go.
  const bool gone = co_await stop_run_and_wait_gone(old_run);

  std::vector<std::string> notes;
  std::string label = run_request->model.profile.label;
  std::optional<std::string> resume;
  Json carried_value;
  // A claude that did not stop may still write its transcript, so the history is left alone and
  // the new run starts without it.
  if (old_id && !gone) {
    notes.push_back("Your next message starts a new Claude session in this folder with " + label +
                    ": its previous Claude Code did not stop.");
    carried_value = Json{{"error", "its previous Claude Code did not stop"}};
  } else if (old_id) {
    RunRequest settings = *run_request;
    std::string carry_id = *old_id;
    auto carry_job = [context, carry_id, settings] { return carry_conversation(*context, carry_id, settings); };
    CarryResult carried = co_await run_blocking(std::move(carry_job));
    if (!carried.ok) {
      notes.push_back("Your next message starts a new Claude session in this folder with " + label + ": " +
                      carried.failure + ".");
      carried_value = Json{{"error", carried.failure}};
    } else {
      // Set only after a successful carry, so a filled `resume` means that the history lies where
      // the new run will look for it.
      resume = old_id;
      add_carry_notes(carried, label, notes);
      carried_value = carried_json(carried);
    }
  }
  // The folder comes from the old run's configuration, so the switch keeps working in the same
  // place. The fork flag is false: a resumed conversation goes on under its own id.
  auto started_run = co_await start_prepared_run(*context, old_run->config().cwd, resume, false, editor, *run_request);
  if (!started_run) co_return json_error_message_answer(500, started_run.error().code, started_run.error().message);
  std::shared_ptr<SessionRun> run = std::move(*started_run);
  Json warning = notes.empty() ? Json() : Json(join_notes(notes));
  Json out = Json::object();
  if (resume) {
    attach_thinking_watch(context, run, *run_request);
    // Entered as a run before the awaiting entry goes, so the session is listed at each moment
    // between the two calls.
    context->runs->insert_run(*resume, run);
    context->runs->remove_awaiting(*resume);
    out["session"] = *resume;
    out["run"] = snapshot_run(*run);
  } else {
    context->runs->insert_awaiting(id, run);
    out["session"] = nullptr;
    out["run"] = snapshot_run(*run);
    // True only when there was a conversation and it was left behind. A run that had none yet
    // answers false, since nothing was lost.
    out["newSession"] = old_id.has_value();
  }
  out["carried"] = std::move(carried_value);
  out["warning"] = std::move(warning);
  context->runs->wake_streams(id);
  // The run may have been found under an alias, so `id` can differ from the conversation's own id.
  // Streams waiting on either one are woken.
  if (resume && *resume != id) context->runs->wake_streams(*resume);
  co_return json_answer(200, std::move(out));
}

}  // namespace ax
