#include "mcp_manage/machine_servers.hpp"

#include <atomic>
#include <set>
#include <system_error>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/gather.hpp"
#include "common/json_file.hpp"
#include "common/text.hpp"
#include "mcp_manage/mcp_list.hpp"
#include "mcp_manage/server_masking.hpp"
#include "secrets/secret_servers.hpp"
#include "sessions/run_mcp.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxProjectKeys = 400;
constexpr std::size_t kMaxLevels = 64;

std::string transport_of(const Json& definition) {
  std::string type;
  if (definition.is_object()) {
    auto it = definition.find("type");
    if (it != definition.end() && it->is_string()) type = to_lower_ascii(it->get<std::string>());
  }
  if (type == "ws" || type == "sse" || type == "stdio") return type;
  if (type == "http" || type == "streamablehttp" || type == "streamable-http") return "http";
  auto url = definition.is_object() ? definition.find("url") : definition.end();
  bool has_url = definition.is_object() && url != definition.end() && url->is_string() && !url->get<std::string>().empty();
  return has_url ? "http" : "stdio";
}

const Json& member_or_null(const Json& object, std::string_view key) { return json_member_or_null(object, key); }

std::string text_or_empty(const Json& value) { return value.is_string() ? value.get<std::string>() : ""; }

Json oauth_summary(const Json& oauth) {
  if (!oauth.is_object()) return nullptr;
  const Json& id = member_or_null(oauth, "clientId");
  const Json& port = member_or_null(oauth, "callbackPort");
  Json out = Json::object();
  out["clientId"] = id.is_string() && !id.get<std::string>().empty();
  out["clientSecret"] = false;
  out["callbackPort"] = port.is_number() ? port : Json();
  return out;
}

std::string entry_id(const std::string& scope, const std::optional<std::string>& folder, const std::string& name) {
  return scope + ":" + folder.value_or("") + ":" + name;
}

void add_servers_of(Json& out, const Json& servers, const std::string& scope, const std::optional<std::string>& folder) {
  if (!servers.is_object()) return;
  for (auto it = servers.begin(); it != servers.end(); ++it)
    out.push_back(mcp_server_entry(it.key(), scope, folder, it.value()));
}

// The host-kept servers of the account: their headers named, their
// secret headers shown with the placeholders they hold. While their file
// does not read, those last read whole, and `problems` gets the read's
// sentence.
Json host_kept_entries(const fs::path& data_dir, const std::string& account, Json& problems) {
  Json out = Json::array();
  ShownSecretServers shown = show_secret_mcp_servers(data_dir);
  if (shown.not_read) problems.push_back(*shown.not_read);
  for (const Json& record : shown.records) {
    if (text_or_empty(member_or_null(record, "account")) != account) continue;
    std::string name = text_or_empty(member_or_null(record, "name"));
    std::string scope = text_or_empty(member_or_null(record, "scope"));
    if (scope.empty()) scope = "user";
    const Json& folder_value = member_or_null(record, "folder");
    std::optional<std::string> folder;
    if (folder_value.is_string()) folder = folder_value.get<std::string>();
    std::string url = mask_url(text_or_empty(member_or_null(record, "url")));
    Json headers = masked_header_list(member_or_null(record, "headers"));
    Json secrets = Json::array();
    const Json& secret_headers = member_or_null(record, "secretHeaders");
    if (secret_headers.is_object()) {
      for (auto it = secret_headers.begin(); it != secret_headers.end(); ++it)
        headers.push_back(Json{{"name", it.key()}, {"value", arg_value_text(it.value())}});
    }
    for (std::string& n : secret_names_in_server_headers(record)) secrets.push_back(std::move(n));
    std::string joined;
    for (const Json& n : secrets) joined += (joined.empty() ? "" : ", ") + n.get<std::string>();
    Json e = Json::object();
    e["id"] = "pelorcast:" + folder.value_or("") + ":" + name;
    e["name"] = name;
    e["scope"] = scope;
    e["folder"] = folder ? Json(*folder) : Json();
    std::string transport = text_or_empty(member_or_null(record, "transport"));
    e["transport"] = transport.empty() ? transport_of(record) : transport;
    e["command"] = nullptr;
    e["args"] = Json::array();
    e["url"] = url;
    e["target"] = url;
    e["env"] = Json::array();
    e["headers"] = std::move(headers);
    e["oauth"] = nullptr;
    e["status"] = nullptr;
    e["detail"] = "Uses " + joined +
                  " — Pelorcast fills them in for its own sessions (headersHelper); Claude Code started elsewhere "
                  "doesn't get this server.";
    e["source"] = "pelorcast";
    e["secrets"] = std::move(secrets);
    out.push_back(std::move(e));
  }
  return out;
}

// The value a file read gives, else an empty object; a file past what the
// host reads of one is named in `problems`.
Json read_or_named(Result<std::optional<Json>> read, Json& problems) {
  if (!read && read.error().code == "too_large") problems.push_back(read.error().message);
  if (!read || !*read) return Json::object();
  return std::move(**read);
}

// Everything the files give, in the order the screens list it.
Json read_machine_entries(const fs::path& config_file, const fs::path& data_dir, const std::string& account,
                          const std::vector<std::string>& folders, Json& problems) {
  Json servers = Json::array();
  Json config = read_or_named(read_claude_user_servers(config_file), problems);
  add_servers_of(servers, member_or_null(config, "mcpServers"), "user", std::nullopt);
  std::vector<std::string> project_folders;
  const Json& projects = member_or_null(config, "projects");
  if (projects.is_object()) {
    for (auto it = projects.begin(); it != projects.end(); ++it) {
      if (it.value().is_object()) add_servers_of(servers, member_or_null(it.value(), "mcpServers"), "local", it.key());
      if (it.key().starts_with('/') && project_folders.size() < kMaxProjectKeys) project_folders.push_back(it.key());
    }
  }
  for (const std::string& f : folders)
    if (f.starts_with('/')) project_folders.push_back(f);
  std::string home = normalize_path(home_dir_or_root());
  std::set<std::string> seen;
  for (const std::string& folder : project_folders) {
    for (const fs::path& file : mcp_json_files_above(folder)) {
      if (!seen.insert(file.string()).second) continue;
      std::string holder = file.parent_path().string();
      if (normalize_path(holder) == home) continue;
      Json project = read_or_named(read_json_file_within(file, kToolFileBound), problems);
      add_servers_of(servers, member_or_null(project, "mcpServers"), "project", holder);
    }
  }
  for (Json& e : host_kept_entries(data_dir, account, problems)) servers.push_back(std::move(e));
  return servers;
}

bool folder_exists(const std::string& folder) {
  std::error_code ec;
  return fs::is_directory(folder, ec);
}

// A server only the running Claude Code reports: its name, state and
// what it runs or reaches as claude printed it, masked.
Json reported_server_entry(const ListedMcpServer& listed) {
  std::string target = mask_secrets_in_text(listed.target);
  std::string_view t = listed.target;
  std::string transport = t.ends_with("(SSE)") ? "sse" : t.find("://") != std::string_view::npos ? "http" : "stdio";
  Json e = Json::object();
  e["id"] = "other::" + listed.name;
  e["name"] = listed.name;
  e["scope"] = "other";
  e["folder"] = nullptr;
  e["transport"] = transport;
  e["command"] = nullptr;
  e["args"] = Json::array();
  e["url"] = nullptr;
  e["target"] = target;
  e["env"] = Json::array();
  e["headers"] = Json::array();
  e["oauth"] = nullptr;
  e["status"] = listed.status;
  e["detail"] = json_or_null(listed.detail);
  e["source"] = reported_server_source(listed.name).value_or("other");
  return e;
}

// What `claude mcp list` reports in the home folder; nothing when it
// fails, and a listing past what is read of one named in `problems`.
Task<int> list_reported(const McpAccountContext& context, std::vector<ListedMcpServer>& out, Json& problems) {
  auto listed = co_await list_claude_mcp_servers(context, home_dir_or_root());
  if (listed) out = std::move(*listed);
  else if (listed.error().code == "too_large") problems.push_back(listed.error().message);
  co_return 0;
}

// Takes the next entry to check until none is left. Everything it is given
// lives in the collecting coroutine's frame until every worker has ended.
Task<int> check_worker(const McpAccountContext& context, const Json& servers, const std::vector<std::size_t>& order,
                       std::vector<Json>& results, std::shared_ptr<std::atomic<std::size_t>> counter) {
  for (std::size_t k = (*counter)++; k < order.size(); k = (*counter)++) {
    const Json& e = servers[order[k]];
    auto answer = co_await check_mcp_server(context, e["name"].get<std::string>(), e["folder"]);
    results[k] = answer ? *answer : Json();
  }
  co_return 0;
}

}  // namespace

fs::path claude_user_config_path(const std::map<std::string, std::string>& env) {
  return claude_user_file(run_config_dir(env));
}

std::vector<fs::path> mcp_json_files_above(const std::string& folder) {
  std::vector<fs::path> out;
  fs::path at = normalize_path(folder);
  for (std::size_t level = 0; level < kMaxLevels && !at.empty(); ++level) {
    fs::path file = at / ".mcp.json";
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) out.push_back(file);
    if (at == at.root_path()) break;
    at = at.parent_path();
  }
  return out;
}

Json mcp_server_entry(const std::string& name, const std::string& scope, const std::optional<std::string>& folder,
                      const Json& definition) {
  std::string transport = transport_of(definition);
  std::vector<std::string> args;
  const Json& raw_args = member_or_null(definition, "args");
  if (raw_args.is_array())
    for (const Json& a : raw_args) args.push_back(arg_value_text(a));
  std::vector<std::string> masked = mask_args(args);
  Json e = Json::object();
  e["id"] = entry_id(scope, folder, name);
  e["name"] = name;
  e["scope"] = scope;
  e["folder"] = folder ? Json(*folder) : Json();
  e["transport"] = transport;
  if (transport == "stdio") {
    std::string command = text_or_empty(member_or_null(definition, "command"));
    std::string target = command;
    for (const std::string& a : masked) target += " " + a;
    e["command"] = command.empty() ? Json() : Json(command);
    e["args"] = masked;
    e["url"] = nullptr;
    e["target"] = target;
  } else {
    std::string url = mask_url(text_or_empty(member_or_null(definition, "url")));
    e["command"] = nullptr;
    e["args"] = masked;
    e["url"] = url;
    e["target"] = url;
  }
  e["env"] = masked_env_list(member_or_null(definition, "env"));
  e["headers"] = masked_header_list(member_or_null(definition, "headers"));
  e["oauth"] = oauth_summary(member_or_null(definition, "oauth"));
  e["status"] = nullptr;
  e["detail"] = nullptr;
  e["source"] = nullptr;
  return e;
}

Task<Json> collect_machine_mcp_servers(const McpAccountContext& context, fs::path data_dir,
                                       std::vector<std::string> folders, bool check) {
  fs::path config_file = claude_user_config_path(context.env);
  auto job = [config_file, data_dir, account = context.account_id, folders] {
    Json problems = Json::array();
    Json servers = read_machine_entries(config_file, data_dir, account, folders, problems);
    return std::make_pair(std::move(servers), std::move(problems));
  };
  auto [servers, problems] = co_await run_blocking(std::move(job));

  if (check) {
    // The entries of Claude Code's files; the host-kept ones are not its.
    std::vector<std::size_t> to_check;
    for (std::size_t i = 0; i < servers.size(); ++i) {
      Json& e = servers[i];
      if (e["source"] == "pelorcast") continue;
      if (e["folder"].is_string() && !folder_exists(e["folder"].get<std::string>())) {
        e["status"] = "unknown";
        e["detail"] = "Its folder is not on this machine any more.";
        continue;
      }
      to_check.push_back(i);
    }
    std::vector<Json> results(to_check.size());
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    std::vector<ListedMcpServer> reported;
    std::vector<Task<int>> workers;
    workers.push_back(list_reported(context, reported, problems));
    for (std::size_t w = 0; w < std::min(kMcpChecksAtOnce, to_check.size()); ++w) {
      workers.push_back(check_worker(context, servers, to_check, results, next));
    }
    co_await gather(std::move(workers));
    for (std::size_t k = 0; k < to_check.size(); ++k) {
      const Json& answer = results[k];
      Json& e = servers[to_check[k]];
      e["status"] = answer.is_object() ? answer["status"] : Json("unknown");
      e["detail"] = answer.is_object() ? answer["detail"] : Json();
    }
    // Servers no file here names (the site's connectors, plugins' servers).
    std::set<std::string> known;
    for (const Json& e : servers) known.insert(e["name"].get<std::string>());
    for (const ListedMcpServer& listed : reported)
      if (known.insert(listed.name).second) servers.push_back(reported_server_entry(listed));
  }
  Json out = Json::object();
  out["servers"] = std::move(servers);
  out["configFile"] = config_file.string();
  out["checked"] = check;
  out["problems"] = std::move(problems);
  co_return out;
}

}  // namespace ax
