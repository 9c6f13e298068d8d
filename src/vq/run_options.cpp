/*
 * Builds the JSON object a session's host is given for a run, and derives the label of the
 * identity a profile stands for. `build_run_options` starts from the agent part made by
 * `agent_options_for_host`, then adds the session, browser, connectors, events and MCP secrets,
 * asking one callback of the shared state after another; an unset callback adds nothing. An
 * unreadable profile, key or browser setting ends the build with an error instead of a partial
 * object. The label functions share one rule, `identity_of`, and differ in where they look the
 * profile up.
 */
#include "vq/run_options.hpp"

#include "common/encoding.hpp"
#include "models/key_store.hpp"
#include "models/model_profiles.hpp"
#include "models/run_profile.hpp"
#include "vq/machine_reach.hpp"
#include "vq/session_helpers.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

// The profile of the choice in the space, when the host knows profiles.
// Blocks.
Result<std::optional<ModelProfile>> profile_in_space(const VqState& vq, const std::string& profile,
                                                     const std::optional<SpaceRef>& space) {
  // No model service counts as "no profile", not as an error, so callers fall back to the bare
  // profile name.
  if (!vq.models()) return std::nullopt;
  return find_profile(*vq.models(), profile, space_team_of(space));
}

// The order decides: base URL, then config folder, then plain login. Empty strings count as unset,
// so a profile with base URL "" and config folder "/work" gives "config:/work". Two profiles with
// the same base URL get the same label.
std::string identity_of(const std::optional<ModelProfile>& found, const std::string& profile) {
  if (!found) return profile;
  if (found->base_url && !found->base_url->empty()) return "url:" + *found->base_url;
  if (found->config_dir && !found->config_dir->empty()) return "config:" + *found->config_dir;
  return "login";
}

// Unset members are left out instead of sent as null. The key is not part of this object; it
// travels beside it as `agentSecret`.
Json agent_profile_json(const ModelProfile& p) {
  Json out = Json::object();
  out["id"] = p.id;
  out["label"] = p.label;
  if (p.base_url) out["baseUrl"] = *p.base_url;
  if (p.model) out["model"] = *p.model;
  if (p.auth_env) out["authEnv"] = *p.auth_env;
  if (p.models) out["models"] = alias_models_json(*p.models);
  if (p.env && !p.env->empty()) {
    Json env = Json::object();
    for (const auto& [name, value] : *p.env) env[name] = value;
    out["env"] = std::move(env);
  }
  if (p.config_dir) out["configDir"] = *p.config_dir;
  return out;
}

// Both parameters are taken by value so that they live in this coroutine's frame while the job
// refers to them.
Task<bool> is_this_computer(std::shared_ptr<VqState> vq, std::string machine_id) {
  auto job = [&vq, &machine_id] { return resolve_machine_reach(*vq, machine_id, false).kind == Reach::Kind::local; };
  co_return co_await run_blocking(job);
}

// Appends the values of `more` (an array) to `out[key]`, made an array
// first when it is missing or not one; each value through `mark`.
void append_to_list(Json& out, std::string_view key, const Json& more, const std::function<void(Json&)>& mark = {}) {
  // Must return before `out[key]`, which would create the key: an empty grant leaves `out` as it
  // was.
  if (!more.is_array() || more.empty()) return;
  Json& list = out[std::string(key)];
  if (!list.is_array()) list = Json::array();
  // Iterates over copies, so `mark` changes what is appended and not `more` itself. With [a] in
  // the list and [b, c] in `more`, the list ends as [a, b, c].
  for (Json item : more) {
    if (mark) mark(item);
    list.push_back(std::move(item));
  }
}

}  // namespace

std::optional<SpaceTeam> space_team_of(const std::optional<SpaceRef>& space) {
  if (!space) return std::nullopt;
  return SpaceTeam{space->id, space->name, space->slug};
}

Task<Result<Json>> agent_options_for_host(std::shared_ptr<VqState> vq, std::string machine_id, AgentChoice choice,
                                          std::optional<SpaceRef> space, std::optional<SpaceFiles> read) {
  Json out = Json::object();
  out["agent"] = agent_choice_json(choice);
  if (space) out["agentSpace"] = session_space_json(space);
  // Leaves before any profile or key is read, so an unreadable models.json does not fail this step
  // for a local run.
  if (co_await is_this_computer(vq, machine_id)) co_return out;
  auto find_job = [&vq, &choice, &space, &read]() -> Result<std::optional<ModelProfile>> {
    if (read) return profile_in(*read, choice.profile);
    return profile_in_space(*vq, choice.profile, space);
  };
  Result<std::optional<ModelProfile>> found = co_await run_blocking(find_job);
  if (!found) co_return std::unexpected(found.error());
  const std::optional<ModelProfile>& profile = *found;
  // The check of `models()` is needed even with a profile in hand: one taken from `read` can exist
  // without the service, which is dereferenced below for the key.
  if (!profile || !profile->is_custom() || !vq->models()) co_return out;
  // A key file that does not read sends no run there: without its
  // profile and key the run would go to whatever that computer has.
  auto secret = co_await read_key(vq->models()->keys, profile->id);
  if (!secret) co_return std::unexpected(secret.error());
  // No key, or an empty one, is not an error: profile and secret are sent together or not at all.
  if (!secret->has_value() || (*secret)->empty()) co_return out;
  out["agentProfile"] = agent_profile_json(*profile);
  out["agentSecret"] = **secret;
  co_return out;
}

Task<Result<Json>> build_run_options(std::shared_ptr<VqState> vq, Session session, AgentChoice choice, Json context,
                                     std::optional<SpaceFiles> read) {
  // Comes first, so that its error ends the build before any source is called. `choice` is copied,
  // as its profile is needed again for the MCP query.
  Result<Json> agent = co_await agent_options_for_host(vq, session.machine_id, choice, session.space, std::move(read));
  if (!agent) co_return std::unexpected(agent.error());
  Json out = std::move(*agent);
  // The session the run's secret calls are answered for, in its space.
  Json handed = session.handed_over_by && session.handed_over_by->is_object() ? *session.handed_over_by : Json();
  out["secretSession"] = Json{{"id", session.id},
                              {"title", session.title},
                              {"space", session_space_json(session.space)},
                              {"handedOverBy", std::move(handed)}};
  const bool local = co_await is_this_computer(vq, session.machine_id);
  const Json& own = json_member_or_null(context, "ownWindow");
  const bool own_window = own.is_boolean() && own.get<bool>();
  RunOptionSources sources = vq->run_sources();

  if (sources.browser) {
    Result<BrowserSettings> read = co_await sources.browser();
    if (!read) co_return std::unexpected(read.error());
    const BrowserSettings& browser = *read;
    // A visible window needs the session to run here. With "auto" and ownWindow true, a local
    // session gets headless false, and the same request for another machine gets headless true.
    const bool headed = local && (browser.window == "headed" || (browser.window == "auto" && own_window));
    out["browser"] = Json{{"enabled", browser.enabled}, {"headless", !headed}, {"session", session.id}};
  }
  const std::string space_id = session.space ? session.space->id : std::string(kPersonalSpace);
  if (sources.space_connectors) {
    std::string name = session.space ? session.space->name : std::string("Personal");
    ConnectorGrant grant = co_await sources.space_connectors(space_id, std::move(name), local);
    // With this source present `connectors` is always an array, even an empty one, while
    // `connectorNotes` appears only when there are notes.
    out["connectors"] = grant.entries.is_array() ? grant.entries : Json::array();
    if (grant.notes.is_array() && !grant.notes.empty()) out["connectorNotes"] = grant.notes;
  }
  if (sources.events_linked && co_await sources.events_linked(space_id)) out["events"] = true;
  if (sources.session_connections) {
    ConnectorGrant grant = co_await sources.session_connections(session, local);
    // Must follow the space's part, which assigns both keys and would overwrite what is appended
    // here.
    append_to_list(out, "connectors", grant.entries);
    append_to_list(out, "connectorNotes", grant.notes, [](Json& note) {
      if (note.is_object()) note["kind"] = "connection";
    });
  }
  if (sources.mcp_secrets) {
    std::string path = "/api/secrets/mcp-needs?folder=" + percent_encode_component(session.folder) +
                       "&profile=" + percent_encode_component(choice.profile);
    // The session's own machine is asked, since the folder is a path there. Encoding keeps an `&`
    // or a space in the folder or profile from breaking the query.
    MachineAnswer needs = co_await call_machine_api(vq, session.machine_id, "GET", std::move(path), std::nullopt);
    // Without a JSON answer this is an empty object, which fails the array check below just as a
    // missing member does; `mcpSecrets` is then left out and the build goes on.
    const Json& servers = needs.json ? json_member_or_null(*needs.json, "servers") : Json::object();
    if (needs.status == 200 && servers.is_array() && !servers.empty()) {
      Json secrets = co_await sources.mcp_secrets(session, servers);
      // Rebuilt member by member, so whatever else the source puts into an entry does not reach
      // the host.
      Json kept = Json::object();
      if (secrets.is_object()) {
        for (const auto& [name, entry] : secrets.items()) {
          kept[name] = Json{{"value", json_member_or_null(entry, "value")},
                            {"domains", json_member_or_null(entry, "domains")}};
        }
      }
      if (!kept.empty()) out["mcpSecrets"] = std::move(kept);
    }
  }
  co_return out;
}

Result<std::string> session_identity_label(const VqState& vq, const std::string& profile,
                                           const std::optional<SpaceRef>& space) {
  auto found = profile_in_space(vq, profile, space);
  if (!found) return std::unexpected(found.error());
  return identity_of(*found, profile);
}

std::string session_identity_in(const SpaceFiles& read, const std::string& profile) {
  return identity_of(profile_in(read, profile), profile);
}

// Has no error to report, unlike `session_identity_label`: without a model service or a found
// profile, the name itself is the label.
std::string shown_identity_label(const VqState& vq, const std::string& profile, const std::optional<SpaceRef>& space) {
  if (!vq.models()) return profile;
  return identity_of(shown_profile(*vq.models(), profile, space_team_of(space)), profile);
}

}  // namespace ax
