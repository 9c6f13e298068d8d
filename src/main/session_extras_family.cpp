/*
 * Answers the session extras routes by filling a set of hooks for each request and passing them to
 * route_session_extras. The hooks find transcripts, prepare an agent's model and choose the folder
 * for an import, all through the shared model dependencies; without those, the three stay empty.
 * They refer to the caller's dependencies and live in the request's coroutine, so both must last
 * until the answer is there. The callable made at the end tries the files routes first and comes
 * here only when they give no answer.
 */
#include "main/session_extras_family.hpp"

#include "models/key_store.hpp"
#include "models/run_profile.hpp"
#include "main/files_family.hpp"
#include "session_extras/extras_routes.hpp"
#include "sessions/run_model.hpp"
#include "transcript_io/transcript_routes.hpp"
#include "transcripts/claude_transcripts.hpp"

namespace ax {

namespace {

// Reduces the request's space to the three fields the model code takes; no space becomes nullopt,
// which the hooks pass on as it is.
Task<std::optional<SpaceTeam>> space_of(const Json& body, const ExtrasQuery& query, const TeamLookups& teams) {
  RequestSpace space = co_await resolve_request_space(body, query, teams);
  if (!space) co_return std::nullopt;
  co_return SpaceTeam{space->id, space->name, space->slug};
}


}  // namespace

// The parameters are references kept across waits, so the caller must hold all three until the
// task ends.
Task<std::optional<ApiAnswer>> route_session_extras_family(const ApiRequest& request, const HostView& host,
                                                           const SessionExtrasDeps& deps) {
  ExtrasHooks hooks;
  hooks.data_dir = deps.data_dir;
  hooks.host_port = host.port();
  hooks.release_running_turn = deps.release_running_turn;
  // The hooks below dereference deps.models without a check of their own; this test is what allows
  // it.
  if (deps.models) {
    // The same folders as every other lookup: the model profiles' own too.
    hooks.find_transcript = [&deps](const std::string& id) {
      return find_transcript(id, profile_config_dirs(deps.models->models));
    };
    hooks.prepare_agent = [&deps](const Json& body, const ExtrasQuery& query) -> Task<Result<AgentSetup>> {
      auto space = co_await space_of(body, query, deps.teams);
      const Json* agent = json_member(body, "agent");
      // The agent's settings may be nested or flat: with {"agent": {...}} that member is used,
      // else the body itself. agentProfile and agentSecret are read from the top level in both
      // cases.
      auto model = co_await prepare_run_model(*deps.models, agent != nullptr ? *agent : body,
                                              json_member_or_null(body, "agentProfile"),
                                              json_member_or_null(body, "agentSecret"), std::move(space));
      if (!model) co_return fail(model.error().code, model.error().message);
      co_return AgentSetup{model->claude_path, model->env};
    };
    // The folder the session's next run looks for its transcript in: the
    // one the run's environment names for the profile it will take.
    hooks.import_config_dir = [&deps](const Json& body,
                                      const ExtrasQuery& query) -> Task<Result<std::filesystem::path>> {
      auto space = co_await space_of(body, query, deps.teams);
      const Json* agent = json_member(body, "agent");
      auto profile = co_await choose_run_profile(deps.models->models, agent != nullptr ? *agent : body,
                                                 json_member_or_null(body, "agentProfile"), space);
      // Three outcomes: an error ends here, a chosen profile gives its own run folder, and no
      // profile goes on to the job below.
      if (!profile) co_return std::unexpected(profile.error());
      if (*profile) co_return co_await profile_run_config_folder(deps.models->models, std::move(**profile));
      // Runs through run_blocking, away from this coroutine. The space is copied in; deps may stay
      // a reference because the await below outlasts the job.
      auto job = [&deps, space]() -> Result<std::filesystem::path> {
        auto profiles = space_profiles(deps.models->models, space);
        if (!profiles) return std::unexpected(profiles.error());
        return import_config_dir(std::nullopt, *profiles, claude_config_dir());
      };
      co_return co_await run_blocking(std::move(job));
    };
  }
  ExtrasRequest extras{request.method, request.path, request.query, request.body};
  // Awaited here instead of handing the task back, since hooks and extras are locals it still
  // uses.
  co_return co_await route_session_extras(extras, hooks);
}

SessionExtrasDeps host_session_extras_deps(const std::filesystem::path& data_dir,
                                           std::shared_ptr<const RunModelDeps> models) {
  SessionExtrasDeps deps;
  deps.data_dir = data_dir;
  // Models passed in are shared, probe state included; without them a separate store and probe
  // state are made. The team lookups and release_running_turn are not set here, so a caller that
  // needs them fills them in afterwards.
  if (models) {
    deps.models = std::move(models);
    return deps;
  }
  deps.models = std::make_shared<const RunModelDeps>(
      RunModelDeps{make_models_store(data_dir, make_host_key_stores(data_dir).models),
                   std::make_shared<ClaudeProbeState>(ClaudeProbeDeps::for_host())});
  return deps;
}

std::function<Task<std::optional<ApiAnswer>>(const ApiRequest&)> session_extras_routes(
    const HostView& view, std::shared_ptr<const SessionExtrasDeps> deps) {
  // A plain pointer: the view must outlive the returned callable, while deps is kept alive by it.
  const HostView* host = &view;
  // host and deps are read again after the first wait, so the callable itself must stay alive
  // until its task has finished.
  return [host, deps](const ApiRequest& request) -> Task<std::optional<ApiAnswer>> {
    if (auto files = co_await route_files_family(request, deps->data_dir)) co_return files;
    co_return co_await route_session_extras_family(request, *host, *deps);
  };
}

}  // namespace ax
