#include "mcp_manage/machine_servers.hpp"

#include <atomic>
#include <deque>
#include <set>
#include <system_error>

#include "common/answer_pieces.hpp"
#include "common/env.hpp"
#include "common/files.hpp"
#include "common/gather.hpp"
#include "common/heap_trim.hpp"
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

// The servers of one `mcpServers` object of a file, as one scope and
// folder lists them.
struct ServerGroup {
  std::string scope;
  std::optional<std::string> folder;
  const Json* servers = nullptr;  // an object, inside one of the trees read
};

// What the files gave, kept until the answer is written: the trees of
// Claude Code's files (whose entries are made as they are written) and the
// rest made whole.
struct MachineServers {
  // Taken on the thread that read the trees, after them, and let go after
  // them: their heap goes back to the system (common/heap_trim.hpp).
  HeapTopReturn heap_top;
  std::deque<Json> trees;  // the groups point into them: they never move
  std::vector<ServerGroup> groups;
  Json kept = Json::array();  // the host-kept servers' entries
  Json problems = Json::array();
  // With the checks: for each entry of the groups, in order, the status and
  // detail it is shown with ({status, detail}), null for none.
  std::vector<Json> checked;
  std::vector<Json> reported;  // the servers only claude reports
};

void add_group(MachineServers& out, const Json& servers, const std::string& scope,
               const std::optional<std::string>& folder) {
  if (servers.is_object() && !servers.empty()) out.groups.push_back(ServerGroup{scope, folder, &servers});
}

// Calls `f(name, group)` for every entry of the groups, in order.
template <class F>
void for_each_grouped(const MachineServers& m, F&& f) {
  for (const ServerGroup& g : m.groups)
    for (auto it = g.servers->begin(); it != g.servers->end(); ++it) f(it.key(), g);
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

// The object a file read gives, else an empty one; the file's problems
// (read_mcp_file) go to `problems`.
Json read_or_named(McpFileObject got, Json& problems) {
  for (std::string& problem : got.problems) problems.push_back(std::move(problem));
  return got.object ? std::move(*got.object) : Json::object();
}

// Everything the files give, in the order the screens list it.
MachineServers read_machine_entries(const fs::path& config_file, const fs::path& data_dir, const std::string& account,
                                    const std::vector<std::string>& folders) {
  MachineServers out;
  const Json& config =
      out.trees.emplace_back(read_or_named(read_claude_user_servers(config_file), out.problems));
  add_group(out, member_or_null(config, "mcpServers"), "user", std::nullopt);
  std::vector<std::string> project_folders;
  const Json& projects = member_or_null(config, "projects");
  if (projects.is_object()) {
    for (auto it = projects.begin(); it != projects.end(); ++it) {
      if (it.value().is_object()) add_group(out, member_or_null(it.value(), "mcpServers"), "local", it.key());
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
      const Json& project =
          out.trees.emplace_back(read_or_named(read_mcp_file(file, kToolFileBound), out.problems));
      add_group(out, member_or_null(project, "mcpServers"), "project", holder);
    }
  }
  out.kept = host_kept_entries(data_dir, account, out.problems);
  return out;
}

// Writes the entries one at a time: those of the groups, made from their
// trees, then the host-kept ones, then those only claude reports.
class EntryWriter {
 public:
  explicit EntryWriter(std::unique_ptr<MachineServers> m) : m_(std::move(m)) {}

  bool operator()(std::string& out) {
    while (group_ < m_->groups.size()) {
      const ServerGroup& g = m_->groups[group_];
      if (!begun_) {
        at_ = g.servers->begin();
        begun_ = true;
      }
      if (at_ == g.servers->end()) {
        ++group_;
        begun_ = false;
        continue;
      }
      Json e = mcp_server_entry(at_.key(), g.scope, g.folder, at_.value());
      if (index_ < m_->checked.size() && m_->checked[index_].is_object()) {
        e["status"] = m_->checked[index_]["status"];
        e["detail"] = m_->checked[index_]["detail"];
      }
      ++at_;
      ++index_;
      out += dump_compact(e);
      return true;
    }
    if (kept_ < m_->kept.size()) {
      out += dump_compact(m_->kept[kept_++]);
      return true;
    }
    if (reported_ < m_->reported.size()) {
      out += dump_compact(m_->reported[reported_++]);
      return true;
    }
    return false;
  }

 private:
  std::unique_ptr<MachineServers> m_;
  std::size_t group_ = 0;
  bool begun_ = false;
  Json::const_iterator at_;
  std::size_t index_ = 0;  // of the entry within all the groups'
  std::size_t kept_ = 0;
  std::size_t reported_ = 0;
};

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

// One server of Claude Code's files to check: its name and folder.
struct CheckAsk {
  std::string name;
  Json folder;
};

// Takes the next server to check until none is left. Everything it is
// given lives in the collecting coroutine's frame until every worker has
// ended.
Task<int> check_worker(const McpAccountContext& context, const std::vector<CheckAsk>& asks,
                       std::vector<Json>& results, std::shared_ptr<std::atomic<std::size_t>> counter) {
  for (std::size_t k = (*counter)++; k < asks.size(); k = (*counter)++) {
    auto answer = co_await check_mcp_server(context, asks[k].name, asks[k].folder);
    results[k] = answer ? *answer : Json();
  }
  co_return 0;
}

// The checks: the status and detail of each entry of the groups, and the
// servers only claude reports.
Task<void> check_servers(const McpAccountContext& context, MachineServers& m) {
  std::vector<CheckAsk> asks;
  std::vector<std::size_t> asked;  // the entry each ask is for
  std::set<std::string> known;
  std::size_t index = 0;
  for_each_grouped(m, [&](const std::string& name, const ServerGroup& g) {
    known.insert(name);
    m.checked.emplace_back();
    if (g.folder && !folder_exists(*g.folder)) {
      m.checked.back() = Json{{"status", "unknown"}, {"detail", "Its folder is not on this machine any more."}};
    } else {
      asks.push_back(CheckAsk{name, g.folder ? Json(*g.folder) : Json()});
      asked.push_back(index);
    }
    ++index;
  });
  // The host-kept entries are not Claude Code's to check.
  for (const Json& e : m.kept) known.insert(e["name"].get<std::string>());
  std::vector<Json> results(asks.size());
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  std::vector<ListedMcpServer> reported;
  std::vector<Task<int>> workers;
  workers.push_back(list_reported(context, reported, m.problems));
  for (std::size_t w = 0; w < std::min(kMcpChecksAtOnce, asks.size()); ++w)
    workers.push_back(check_worker(context, asks, results, next));
  co_await gather(std::move(workers));
  for (std::size_t k = 0; k < asks.size(); ++k) {
    const Json& answer = results[k];
    m.checked[asked[k]] = Json{{"status", answer.is_object() ? answer["status"] : Json("unknown")},
                               {"detail", answer.is_object() ? answer["detail"] : Json()}};
  }
  // Servers no file here names (the site's connectors, plugins' servers).
  for (const ListedMcpServer& listed : reported)
    if (known.insert(listed.name).second) m.reported.push_back(reported_server_entry(listed));
}

}  // namespace

fs::path claude_user_config_path(const std::map<std::string, std::string>& env) {
  return claude_user_file(run_config_dir(env));
}

std::vector<fs::path> mcp_json_files_above(const std::string& folder) {
  std::vector<fs::path> out;
  // A folder no name can hold is one that is not there.
  if (!can_name_a_file(folder)) return out;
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

Task<Answer> machine_mcp_servers_answer(const McpAccountContext& context, fs::path data_dir,
                                        std::vector<std::string> folders, bool check, Json head) {
  fs::path config_file = claude_user_config_path(context.env);
  auto job = [config_file, data_dir, account = context.account_id, folders] {
    auto servers = std::make_unique<MachineServers>(read_machine_entries(config_file, data_dir, account, folders));
    servers->heap_top = HeapTopReturn::here();
    return servers;
  };
  std::unique_ptr<MachineServers> servers = co_await run_blocking(std::move(job));
  if (check) co_await check_servers(context, *servers);
  Json tail = Json::object();
  tail["configFile"] = config_file.string();
  tail["checked"] = check;
  tail["problems"] = std::move(servers->problems);
  Answer a;
  a.body = nullptr;
  a.pieces = json_with_items_pieces(head, "servers", EntryWriter(std::move(servers)), tail);
  co_return a;
}

}  // namespace ax
