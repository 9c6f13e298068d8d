// The two routes of the secrets family that serve MCP servers whose
// headers carry secrets: the headers one server of a run gets (what the
// host program's `mcp-headers --secrets` asks when claude connects; only
// from this computer), and which secrets the servers of a profile and
// folder need.
#include "common/env.hpp"
#include "common/json_fields.hpp"
#include "runner/live_mcp.hpp"
#include "secrets/secret_servers.hpp"
#include "server/answers.hpp"
#include "server/http_types.hpp"
#include "sessions/session_routes.hpp"

namespace ax {

namespace {

// The secrets the run holds, as the run keeps them: {name: {value, domains}}.
std::vector<RunSecretValue> run_secret_values(SessionRun& run) {
  std::vector<RunSecretValue> out;
  Json secrets = read_session_mcp_secrets(run);
  if (!secrets.is_object()) return out;
  for (const auto& [name, entry] : secrets.items()) {
    const Json* value = entry.is_object() ? json_member(entry, "value") : nullptr;
    const Json* domains = entry.is_object() ? json_member(entry, "domains") : nullptr;
    if (!value || !value->is_string()) continue;
    RunSecretValue secret{name, value->get<std::string>(), {}};
    if (domains && domains->is_array())
      for (const Json& d : *domains)
        if (d.is_string()) secret.domains.push_back(d.get<std::string>());
    out.push_back(std::move(secret));
  }
  return out;
}

Task<Answer> secret_server_headers(std::shared_ptr<SessionsContext> context, const ApiRequest& request) {
  if (find_header(request.headers, "x-pelorcast-device") != nullptr) co_return json_error_answer(403, "local_only");
  auto run = find_run_for_helper(*context->tokens, json_string_field(request.body, "run"));
  if (!run) co_return json_answer(404, Json{{"error", "no_run"}, {"headers", Json::object()}});
  auto job = [data_dir = context->data_dir, server = json_string_field(request.body, "server"),
              profile = run->config().agent.profile, folder = run->config().cwd,
              values = run_secret_values(*run)]() -> Result<SecretServerHeaders> {
    auto records = read_secret_mcp_servers(data_dir);
    if (!records) return std::unexpected(records.error());
    return resolve_secret_server_headers(*records, server, profile, folder, values);
  };
  Result<SecretServerHeaders> read = co_await run_blocking(std::move(job));
  // No server is reached without the headers the person gave it.
  if (!read) co_return json_error_message_answer(500, read.error().code, read.error().message);
  SecretServerHeaders resolved = std::move(*read);
  Json out = Json::object();
  out["headers"] = std::move(resolved.headers);
  out["missing"] = std::move(resolved.missing);
  co_return json_answer(200, std::move(out));
}

Task<Answer> secret_server_needs(std::shared_ptr<SessionsContext> context, const ApiRequest& request) {
  auto folder_it = request.query.find("folder");
  auto profile_it = request.query.find("profile");
  std::string folder = folder_it == request.query.end() ? "" : expand_home_path(folder_it->second);
  std::string profile =
      profile_it == request.query.end() || profile_it->second.empty() ? "claude" : profile_it->second;
  auto job = [data_dir = context->data_dir, folder, profile]() -> Result<Json> {
    auto records = read_secret_mcp_servers(data_dir);
    if (!records) return std::unexpected(records.error());
    Json servers = Json::array();
    for (const Json& record : *records) {
      if (!secret_server_applies(record, profile, folder)) continue;
      Json item = Json::object();
      item["name"] = record.is_object() && record.contains("name") ? record["name"] : Json();
      item["url"] = record.is_object() && record.contains("url") ? record["url"] : Json();
      item["secrets"] = secret_names_in_server_headers(record);
      servers.push_back(std::move(item));
    }
    return servers;
  };
  Result<Json> servers = co_await run_blocking(std::move(job));
  if (!servers) co_return json_error_message_answer(500, servers.error().code, servers.error().message);
  co_return json_answer(200, Json{{"servers", std::move(*servers)}});
}

}  // namespace

Task<std::optional<Answer>> route_secret_server_api(std::shared_ptr<SessionsContext> context,
                                                    const ApiRequest& request) {
  if (request.path == "/api/secrets/headers" && request.method == "POST")
    co_return co_await secret_server_headers(context, request);
  if (request.path == "/api/secrets/mcp-needs" && request.method == "GET")
    co_return co_await secret_server_needs(context, request);
  co_return std::nullopt;
}

}  // namespace ax
