/*
 * Answers the HTTP routes under /api/sessions and builds the context they share. A request goes
 * through route_sessions_api, which tries the stand-alone routes, then the collection, then a
 * single session, then the routes below a session's path; what none of them takes ends as 404.
 * Handlers find runs through the context's LiveRuns and learn of progress by waiting on the cells
 * of a run. File work is handed to run_blocking, and a handler reads what it needs from the body
 * before letting it go, since references into it end there.
 */
#include "sessions/session_routes.hpp"

#include <sys/stat.h>

#include <chrono>

#include "common/files.hpp"
#include "common/helper_program.hpp"
#include "common/json_fields.hpp"
#include "common/process.hpp"
#include "connectors/handed_connector.hpp"
#include "sessions/run_preparation.hpp"
#include "sessions/session_connectors.hpp"
#include "models/key_store.hpp"
#include "common/text.hpp"
#include "runner/claude_process.hpp"
#include "server/answers.hpp"
#include "server/request_space.hpp"
#include "transcripts/claude_transcripts.hpp"

namespace ax {

namespace {

// Used both when `limit` is missing and when it does not read as a number.
constexpr std::uint64_t kDefaultListLimit = 300;
constexpr auto kTurnStartLimit = std::chrono::seconds(60);

const char* const kSteerMessage = "{} is steering this session. Take over to type here.";
const char* const kSteerQueued = "{} is steering this session: take over to change what is queued.";
const char* const kSteerApproval = "{} is steering this session: only that screen approves.";

Answer no_route() { return json_error_answer(404, "no_route"); }

// The code "stopping" is what callers compare to tell a host shutdown from other failures, so it
// has to match in each place that makes or tests it.
ApiError stopping_error() { return ApiError{"stopping", std::string(kHostStoppingText), 503}; }

// Returns the pattern's capture groups in order, without the whole match: index 0 is the first
// group, the session id in the routes below. The method is compared first, so a wrong method looks
// the same as a wrong path.
std::optional<std::vector<std::string>> match(const ApiRequest& request, std::string_view method,
                                              std::string_view pattern) {
  if (request.method != method) return std::nullopt;
  return match_route_pattern(pattern, request.path);
}

bool is_folder(const std::string& path) {
  struct stat st{};
  // The name check comes first, so stat sees only paths that pass it. stat follows symbolic links,
  // so a link to a folder counts as a folder.
  return can_name_a_file(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Task<std::expected<Json, ApiError>> save_body_attachments(const SessionsContext& context, const Json& body,
                                                          std::string text, std::vector<Attachment> attachments) {
  // Without files the content is a plain JSON string and no blocking job is started.
  if (attachments.empty()) co_return Json(std::move(text));
  // The job owns all it uses. The folder name is worked out here, before the job runs, so that the
  // job keeps no reference to the body.
  auto job = [data_dir = context.data_dir, owner = attachment_folder_name(body), text = std::move(text),
              attachments = std::move(attachments)] {
    return save_message_attachments(data_dir, owner, text, attachments);
  };
  co_return co_await run_blocking(std::move(job));
}

Json attachment_refs_json(const std::vector<Attachment>& attachments) {
  Json refs = Json::array();
  for (const Attachment& file : attachments) {
    // The file is named by its hash under `ref`; its bytes are left out.
    refs.push_back(Json{{"name", file.name}, {"type", file.type}, {"size", file.size}, {"ref", file.sha}});
  }
  return refs;
}

namespace {

Task<Answer> list_sessions(std::shared_ptr<SessionsContext> context, const ApiRequest& request) {
  auto limit_text = request.query.find("limit");
  std::uint64_t limit =
      limit_text == request.query.end() ? kDefaultListLimit : read_unsigned_text(limit_text->second, kDefaultListLimit);
  // Taken before the listing is awaited, so a run registered while the transcripts are read is not
  // marked in this answer.
  Json running = context->runs->runs_by_claude_session();
  auto job = [limit] { return list_claude_sessions(limit); };
  std::vector<Json> items = co_await run_blocking(std::move(job));
  Json sessions = Json::array();
  for (Json& item : items) {
    if (item.is_object()) {
      // The type is tested first because reading a non-string `id` as a string would throw. Such
      // an item gets an empty id.
      std::string id = item.value("id", Json("")).is_string() ? item.value("id", std::string()) : "";
      item["managed"] = running.contains(id) ? running[id] : Json();
      item["shared"] = nullptr;
    }
    sessions.push_back(std::move(item));
  }
  co_return json_answer(200, Json{{"sessions", std::move(sessions)}});
}

Task<Answer> one_session(std::shared_ptr<SessionsContext> context, std::string id) {
  // The job holds its own share of the context and a copy of the id, so it stays valid while this
  // coroutine is suspended.
  auto job = [context, id]() -> std::optional<Json> {
    auto transcript = context->find_session_transcript(id);
    if (!transcript) return std::nullopt;
    return claude_session_item(*transcript);
  };
  std::optional<Json> item = co_await run_blocking(std::move(job));
  if (!item) co_return json_error_answer(404, "not_found");
  auto run = context->runs->find_live_run(id);
  Json out = Json::object();
  out["session"] = std::move(*item);
  // A session with a transcript but no live run is still a 200, with `run` null.
  out["run"] = run ? snapshot_run(*run) : Json();
  co_return json_answer(200, std::move(out));
}

Task<Answer> create_session(std::shared_ptr<SessionsContext> context, ApiRequest& request) {
  // Once the stop has begun no run starts: said at once, nothing done.
  if (context->runs->closed_for_stop()) co_return api_error_answer(stopping_error());
  const Json& body = request.body;
  std::string cwd = json_string_field(body, "cwd");
  std::string prompt(trim_unicode(json_string_field(body, "prompt")));
  // A relative path is refused before the disk is touched, as it would otherwise be resolved
  // against the host's own working directory.
  auto cwd_job = [cwd] { return cwd.starts_with("/") && is_folder(cwd); };
  if (cwd.empty() || !co_await run_blocking(std::move(cwd_job))) {
    co_return json_error_message_answer(400, "bad_cwd", "Choose a folder on this computer.");
  }
  const Json* files_value = body.is_object() ? json_member(body, "attachments") : nullptr;
  auto attachments = decode_message_attachments(files_value, kMessageMaxFiles, kMessageMaxBytes);
  if (!attachments) co_return api_error_answer(attachments.error());
  // Files alone are enough: only a prompt that is empty after trimming and comes without
  // attachments is refused.
  if (prompt.empty() && attachments->empty()) {
    co_return json_error_message_answer(400, "no_prompt", "Say what the session should do.");
  }
  auto content = co_await save_body_attachments(*context, body, prompt, std::move(*attachments));
  if (!content) co_return api_error_answer(content.error());
  // The prompt and its files are taken: the rest of what the run reads
  // stays while the space is looked up.
  request.keep_body_members(kRunBodyMembers);
  // Must come after the trimming of the body, and reads only members that were kept. Passing true
  // asks for the start options as well as the model.
  auto run_request = co_await read_run_request(*context, request, true);
  if (!run_request) co_return api_error_answer(run_request.error());
  co_await remember_agent_choice(*context, *run_request);

  // `body` refers into the request, so the editor has to be read before the body is let go.
  Editor editor = read_screen_identity(body);
  // All the run takes of the body is read: it goes before claude starts
  // and its turn is waited for.
  request.let_body_go();
  auto started_run = co_await start_prepared_run(*context, cwd, std::nullopt, false, editor, *run_request);
  if (!started_run) co_return json_error_message_answer(500, started_run.error().code, started_run.error().message);
  std::shared_ptr<SessionRun> run = std::move(*started_run);
  // A run that has already exited is not fed; the wait below then turns its state into the error
  // the client gets.
  if (get_run_state(*run) != kRunExited) {
    auto fed = feed_session_message(*run, std::move(*content), MessageMeta{});
    // Other feed errors are not answered here: the wait for the turn's start follows and reports
    // how the run ended up.
    if (!fed && fed.error().code == "stopping") co_return api_error_answer(stopping_error());
  }
  auto started = co_await wait_for_turn_start(run);
  if (!started) co_return api_error_answer(started.error());
  // The id the run is registered under is only known once the turn has started, so a run whose
  // start fails is never inserted here.
  context->runs->insert_run(*started, run);
  Json out = Json::object();
  out["session"] = *started;
  out["run"] = snapshot_run(*run);
  co_return json_answer(201, std::move(out));
}

// The routes under a session's path.
Task<std::optional<Answer>> session_path_routes(std::shared_ptr<SessionsContext> context, ApiRequest& request) {
  // Stays a reference into the request: branches that need the body read it before calling
  // let_body_go. Each path is matched in full, so a longer path such as one ending in /stop does
  // not fall into the shorter task route.
  const Json& body = request.body;
  if (auto m = match(request, "GET", R"(^/api/sessions/([0-9a-f-]{36})/tasks/([A-Za-z0-9_-]{1,64})$)")) {
    std::string id = (*m)[0], task = (*m)[1];
    // Copied so that the blocking job does not depend on the request.
    QueryMap query = request.query;
    auto job = [context, id, task, query] { return read_session_task_output(*context, id, task, query); };
    co_return co_await run_blocking(std::move(job));
  }
  if (auto m = match(request, "POST", R"(^/api/sessions/([0-9a-f-]{36})/tasks/([A-Za-z0-9_-]{1,64})/stop$)")) {
    request.let_body_go();
    auto run = context->runs->find_live_run_or_alias((*m)[0]);
    if (!run) {
      co_return json_error_message_answer(409, "not_running",
                                          "This session's Claude Code isn't running here any more.");
    }
    co_return co_await stop_session_task(run, (*m)[1]);
  }
  if (auto m = match(request, "POST", R"(^/api/sessions/([0-9a-f-]{36})/takeover$)")) {
    co_return co_await take_over_session(context, (*m)[0], request);
  }
  if (auto m = match(request, "POST", R"(^/api/sessions/([0-9a-f-]{36})/carry$)")) {
    co_return co_await carry_session(context, (*m)[0], request);
  }
  if (auto m = match(request, "POST", R"(^/api/sessions/([0-9a-f-]{36})/(messages|interrupt|release)$)")) {
    std::string id = (*m)[0], action = (*m)[1];
    // Handled before the shared lookup because send_session_message finds the run and checks the
    // editor itself, and still needs the body for the message.
    if (action == "messages") {
      Answer sent = co_await send_session_message(context, id, request);
      // Streams are woken whatever the answer was, so a refused message wakes them too.
      context->runs->wake_streams(id);
      co_return sent;
    }
    auto run = context->runs->find_live_run_or_alias(id);
    if (!run) co_return json_error_message_answer(409, "not_running", "Take over the session first.");
    // The guard reads the device from the body, so it has to run before the body is let go.
    if (auto refused = steering_guard(*run, body, kSteerMessage)) co_return std::move(*refused);
    request.let_body_go();
    if (action == "interrupt") co_return co_await interrupt_session(run);
    Answer released = release_session(run);
    context->runs->wake_streams(id);
    co_return released;
  }
  if (auto m = match(request, "POST", R"(^/api/sessions/([0-9a-f-]{36})/queued/([0-9a-f-]{36})/cancel$)")) {
    auto run = context->runs->find_live_run_or_alias((*m)[0]);
    // With no live run there is nothing left to cancel, which is reported as an outcome and not as
    // an error.
    if (!run) co_return json_answer(200, Json{{"cancelled", false}, {"outcome", "gone"}});
    if (auto refused = steering_guard(*run, body, kSteerQueued)) co_return std::move(*refused);
    request.let_body_go();
    co_return co_await cancel_session_queued(run, (*m)[1]);
  }
  if (auto m = match(request, "POST", R"(^/api/sessions/([0-9a-f-]{36})/mcp$)")) {
    co_return co_await change_session_mcp(context, (*m)[0], request);
  }
  if (auto m = match(request, "POST", R"(^/api/sessions/([0-9a-f-]{36})/agent$)")) {
    co_return co_await switch_session_agent(context, (*m)[0], request);
  }
  if (auto m = match(request, "POST", R"(^/api/sessions/([0-9a-f-]{36})/approvals/([A-Za-z0-9_-]{1,80})$)")) {
    auto run = context->runs->find_live_run((*m)[0]);
    if (!run) co_return json_error_answer(409, "not_running");
    if (auto refused = steering_guard(*run, body, kSteerApproval)) co_return std::move(*refused);
    // The body is still held here, as the approval's answer is read from it.
    co_return answer_session_approval(*run, (*m)[1], body);
  }
  // Also reached by a known path with another method; the caller turns it into 404 no_route.
  co_return std::nullopt;
}

// Before a transcript is removed: the session's claude lets go of it (its
// end waited for past the kill that follows the stop), or it would write
// the file again.
Task<void> release_running_turn(std::shared_ptr<LiveRuns> runs, std::string id) {
  auto run = runs->find_live_run_or_alias(id);
  if (!run) co_return;
  (void)co_await stop_run_and_wait_gone(run);
}

}  // namespace

Answer api_error_answer(const ApiError& error) {
  return json_error_message_answer(error.status, error.code, error.message);
}

Task<void> wait_for_session_change(std::shared_ptr<SessionRun> run, std::uint64_t limit_ms) {
  // The count is read at the call, so only later changes end the wait. Returning does not tell a
  // change from the limit running out: the caller has to look at the run again.
  std::uint64_t seen = run->changes.get();
  co_await run->changes.wait_until([seen](std::uint64_t now) { return now != seen; },
                                   std::chrono::milliseconds(limit_ms));
}

Task<std::expected<std::string, ApiError>> wait_for_turn_start(std::shared_ptr<SessionRun> run) {
  // Fixed once before the loop, so wakes do not extend the limit of 60 seconds.
  auto deadline = std::chrono::steady_clock::now() + kTurnStartLimit;
  for (;;) {
    // The outcome is looked at before the stop, the exit and the deadline, so a turn that did
    // start counts as started even if the run has ended since.
    StartOutcome outcome = run->start_outcome.get();
    if (outcome.kind == StartOutcome::started) co_return outcome.session_id;
    if (outcome.kind == StartOutcome::failed) {
      // A failure with a code of its own becomes 409 with that code, one without becomes 502
      // start_failed, and "stopping" becomes the shared 503. An absent code compares unequal to
      // "stopping", so this test needs no check first.
      if (outcome.code == "stopping") co_return std::unexpected(stopping_error());
      if (outcome.code) co_return std::unexpected(ApiError{*outcome.code, outcome.message, 409});
      co_return std::unexpected(ApiError{"start_failed", outcome.message, 502});
    }
    // The host's stop began before the turn did: it ends the run.
    if (run_closed_for_stop(*run)) co_return std::unexpected(stopping_error());
    if (run->exited.get()) co_return std::unexpected(ApiError{"start_failed", "Claude Code did not start.", 502});
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      co_return std::unexpected(ApiError{"start_failed", "Claude Code did not start in time.", 502});
    }
    // Rounded up, so that 0.4 ms left waits 1 ms; rounding down would give waits of zero and a
    // busy loop until the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    // The exit does not touch the outcome cell: wake on either.
    std::uint64_t changes = run->changes.get();
    // Each wait lasts at most a second, because the predicate does not test whether the host's
    // stop has closed the run; the loop looks at that again after each wait. The captured locals
    // live in the coroutine frame, so the references hold during the wait.
    co_await run->start_outcome.wait_until(
        [&](const StartOutcome& o) {
          return o.kind != StartOutcome::pending || run->exited.get() || run->changes.get() != changes;
        },
        std::min(left, std::chrono::milliseconds(1000)));
  }
}

Task<std::optional<SpaceTeam>> resolve_session_space(const SessionsContext& context, const ApiRequest& request) {
  RequestSpace space = co_await resolve_request_space(request.body, request.query, context.teams);
  if (!space) co_return std::nullopt;
  co_return *space;
}

Task<std::expected<RunRequest, ApiError>> read_run_request(const SessionsContext& context, const ApiRequest& request,
                                                           bool with_start_options) {
  const Json& body = request.body;
  RunRequest out;
  // Resolved first, since preparing the model takes the space as an input.
  out.space = co_await resolve_session_space(context, request);
  // These three are references, and the first may be the body itself, so the body must stay in
  // place until the model is prepared.
  const Json& agent = agent_of(body);
  const Json& profile = json_member_or_null(body, "agentProfile");
  const Json& secret = json_member_or_null(body, "agentSecret");
  auto model = co_await prepare_run_model(context.models, agent, profile, secret, out.space);
  if (!model) co_return std::unexpected(model.error());
  out.model = std::move(*model);
  // Without this the options keep their defaults, whatever the body carries.
  if (with_start_options) out.options = read_start_options(body);
  co_return out;
}

Task<void> remember_agent_choice(const SessionsContext& context, const RunRequest& request) {
  ModelsStore models = context.models.models;
  AgentChoice choice = request.model.choice;
  std::optional<SpaceTeam> space = request.space;
  // The result is dropped on purpose of the cast: the run goes on whatever saving the choice
  // returns. The job works on copies and keeps no reference to the run request.
  auto remember = [models, choice, space] { (void)remember_space_agent_choice(models, choice, space); };
  co_await run_blocking(std::move(remember));
}

Task<Answer> route_sessions_api(std::shared_ptr<SessionsContext> context, ApiRequest& request) {
  // Optional, and first in line: an answer from here replaces the routes below, while an empty one
  // lets the request pass on to them.
  if (context->stand_alone_routes) {
    if (auto answer = co_await context->stand_alone_routes(request)) co_return std::move(*answer);
  }
  if (request.path == "/api/sessions") {
    if (request.method == "GET") co_return co_await list_sessions(context, request);
    if (request.method == "POST") co_return co_await create_session(context, request);
    // Other methods on the collection answer 404, not 405.
    co_return no_route();
  }
  if (auto m = match(request, "GET", R"(^/api/sessions/([0-9a-f-]{36})$)")) {
    co_return co_await one_session(context, (*m)[0]);
  }
  if (auto answer = co_await session_path_routes(context, request)) co_return std::move(*answer);
  co_return no_route();
}

std::shared_ptr<SessionsContext> make_host_sessions_context(boost::asio::any_io_executor executor,
                                                            const std::filesystem::path& data_dir,
                                                            std::function<std::uint16_t()> port) {
  auto context = std::make_shared<SessionsContext>();
  context->executor = std::move(executor);
  context->data_dir = data_dir;
  context->browsers = std::make_shared<SessionBrowsers>(data_dir);
  context->port = std::move(port);
  // One store serves both the model preparation and the lookup of the claude path below.
  ModelsStore models = make_models_store(data_dir, make_host_key_stores(data_dir).models);
  ClaudeProbeDeps deps = ClaudeProbeDeps::for_host();
  // Given as a function, so the setting is read when it is called and not fixed while the context
  // is built.
  deps.claude_path_setting = [models] { return claude_path_setting(models); };
  context->models = RunModelDeps{models, std::make_shared<ClaudeProbeState>(std::move(deps))};
  // Has to follow the lines that set data_dir and port, as both are copied into the functions it
  // installs. The empty program name selects the lookup of the helper program.
  install_host_connectors(*context, "");
  return context;
}

std::function<Task<void>(const std::string& id)> session_turn_release(const SessionsContext& context) {
  // Captures the runs and not the context, so the returned function does not refer to the context
  // after this call. The id is copied into the coroutine's by-value parameter, so the caller's
  // string need not outlive the wait.
  return [runs = context.runs](const std::string& id) { return release_running_turn(runs, id); };
}

void install_host_connectors(SessionsContext& context, const std::string& program) {
  context.helper_program = program;
  // Looked for at each run: a machine's helper program may be put beside
  // its host after the host started.
  auto helper = [program] { return program.empty() ? helper_program_path() : program; };
  // data_dir and port are copied here: replacing them in the context later does not reach this
  // function. The port itself is asked for at each call, and counts as 0 when no port function was
  // given.
  context.mcp_deps = [data_dir = context.data_dir, port = context.port, helper](
                         const std::string& token, const std::string& profile, const std::string& folder) {
    return host_session_mcp_deps(data_dir, port ? port() : 0, token, profile, folder, helper());
  };
  context.hook_settings = [data_dir = context.data_dir, helper](const std::string& token,
                                                                const std::vector<std::string>& connections) {
    // The hook settings are built from a reference derived from the token, not from the token
    // itself.
    return connector_hook_settings(data_dir, run_reference(token), connections, helper());
  };
}

void set_session_task_store(SessionsContext& context, std::function<std::shared_ptr<TaskStore>()> store) {
  context.task_store = std::move(store);
}

void set_session_team_lookups(SessionsContext& context, const TeamLookups& teams) { context.teams = teams; }

std::shared_ptr<LiveRuns> session_live_runs(const SessionsContext& context) { return context.runs; }

void install_session_routes(HostView& host, std::shared_ptr<SessionsContext> context) {
  // The one place that decides which of the host's MCP entries runs get: an
  // endpoint counts once a handler for it is installed.
  context->mcp_endpoints = [&host] {
    // Looked up at each call, so handlers installed after this one count too. The host is captured
    // by reference and must outlive any call of this function.
    auto& plain = host.plain_handlers();
    return HostMcpEndpoints{plain.find(PlainRoute::mcp) != nullptr, plain.find(PlainRoute::mcp_held) != nullptr,
                            plain.find(PlainRoute::mcp_browser) != nullptr};
  };
  // The handler shares ownership of the context, which keeps it alive as long as the handler is
  // installed. The family's own match results go unused, since route_sessions_api matches the path
  // itself.
  host.api_handlers().install(
      ApiFamily::sessions,
      [context](ApiRequest& request, const std::vector<std::string>&) -> Task<std::optional<ApiAnswer>> {
        co_return co_await route_sessions_api(context, request);
      });
}

}  // namespace ax
