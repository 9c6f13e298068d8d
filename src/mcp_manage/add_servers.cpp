/*
 * Turns one request body into added MCP servers, one after another. The scope and folder are
 * settled first, then the body becomes a list of checked entries, from pasted JSON or from the
 * form, before the first server is added. Each entry then takes one of two ways: a configuration
 * with no secret placeholder goes to a `claude mcp add-json` run, one with a placeholder becomes a
 * record in the host's own file. The names added so far travel along, so that a failed write or
 * run can say what was already done. The first failure ends the request and nothing is rolled
 * back.
 */
#include "mcp_manage/add_servers.hpp"

#include <system_error>

#include "common/files.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "mcp_manage/claude_mcp_run.hpp"
#include "mcp_manage/entry_checks.hpp"
#include "secrets/secret_placeholders.hpp"
#include "secrets/secret_servers.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

constexpr int kAddLimitMs = 60000;

using Entries = std::vector<CheckedMcpServer>;
using Pairs = std::vector<std::pair<std::string, Json>>;

RouteFailure bad_server(std::string_view text) { return route_failure(400, "bad_server", text); }

// A string member, trimmed; empty and other values count as absent.
std::optional<std::string> trimmed_text(const Json& body, std::string_view key) {
  const Json* value = json_member(body, key);
  if (!value || !value->is_string()) return std::nullopt;
  std::string text(trim_unicode(value->get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  return text;
}

// `claude mcp add-json` would read such a name as one of its options.
std::optional<RouteFailure> refuse_option_name(std::string_view name) {
  if (!name.starts_with('-')) return std::nullopt;
  return bad_server("A server name can't begin with “-”.");
}

// Only string members count, so a server that happens to be called "url" and holds an object does
// not make its parent look like a server. A "type" alone is enough here: {"type":"stdio"} passes
// and is refused later by check_stdio for its missing command.
bool describes_one_server(const Json& value) {
  for (std::string_view key : {"command", "url", "type"})
    if (const Json* m = json_member(value, key); m && m->is_string()) return true;
  return false;
}

// The (name, object) pairs of a pasted text, in order.
std::expected<Pairs, RouteFailure> pasted_pairs(std::string_view text, const std::optional<std::string>& name) {
  // README snippets often end their members with a comma.
  static const RE2 trailing_comma(R"(,\s*([}\]]))");
  // The match is replaced by its bracket alone, so `{"a": 1, }` becomes `{"a": 1}` and the space
  // after the comma goes too.
  std::string cleaned = regex_replace_each(
      trailing_comma, text, [](const RegexGroups& g) -> std::optional<std::string> { return std::string(g[1]); });
  std::optional<Json> parsed = parse_lenient(cleaned);
  if (!parsed)
    return std::unexpected(bad_server("That is not JSON. Paste the \"mcpServers\" entry from the server’s README."));
  if (!parsed->is_object()) return std::unexpected(bad_server("Paste a JSON object."));

  Pairs pairs;
  // Members that are not objects are skipped in both modes. With only_servers, objects without a
  // command, url or type are skipped as well.
  auto objects_of = [&](const Json& object, bool only_servers) {
    for (auto it = object.begin(); it != object.end(); ++it)
      if (it->is_object() && (!only_servers || describes_one_server(*it))) pairs.emplace_back(it.key(), *it);
  };
  const Json* listed = json_member(*parsed, "mcpServers");
  // "servers" is looked at only when "mcpServers" is missing or is not an object.
  if (!listed || !listed->is_object()) listed = json_member(*parsed, "servers");
  if (listed && listed->is_object()) {
    // Under a wrapper each object is meant as a server, so one without a command or URL is kept
    // and refused by the entry check instead of vanishing silently.
    objects_of(*listed, false);
  } else if (describes_one_server(*parsed)) {
    // A lone server object has no key around it to take a name from, so the request has to bring
    // one.
    if (!name) return std::unexpected(bad_server("Give it a name."));
    pairs.emplace_back(*name, std::move(*parsed));
  } else {
    // Without a wrapper the object may hold unrelated settings beside its servers, so only members
    // that look like a server are taken.
    objects_of(*parsed, true);
  }
  if (pairs.empty())
    return std::unexpected(bad_server("No server in that JSON (it needs a \"command\" or a \"url\")."));
  // The sentence spells the number out, so it changes together with kMaxServersAtOnce.
  if (pairs.size() > kMaxServersAtOnce) return std::unexpected(bad_server("At most 20 servers at once."));
  return pairs;
}

// Pasted text wins: when `json` holds any text, `server` is not looked at. A success holds at
// least one entry, because pasted_pairs refuses an empty list and the form gives exactly one.
std::expected<Entries, RouteFailure> entries_of_body(const Json& body) {
  if (auto text = trimmed_text(body, "json")) {
    std::optional<std::string> name = trimmed_text(body, "name");
    auto pairs = pasted_pairs(*text, name);
    if (!pairs) return std::unexpected(pairs.error());
    // The request's name names the server only when it is the only one.
    if (pairs->size() != 1) name.reset();
    // The entry check would refuse a leading "-" too, under its general rule for names; asking
    // here first gives the person the more exact sentence.
    for (const auto& [key, value] : *pairs)
      if (auto refused = refuse_option_name(name.value_or(key))) return std::unexpected(*refused);
    auto checked = read_pasted_mcp_servers(*pairs, name);
    if (!checked) return std::unexpected(bad_server(checked.error()));
    return std::move(*checked);
  }
  const Json& form = json_member_or_null(body, "server");
  // A name that can't be read is passed over here, since check_mcp_server_entry reads the same
  // field with the same limit and reports it.
  if (auto name = read_text_field(json_member_or_null(form, "name"), "The name", 64))
    if (auto refused = refuse_option_name(*name)) return std::unexpected(*refused);
  auto checked = check_mcp_server_entry(form);
  if (!checked) return std::unexpected(bad_server(checked.error()));
  Entries out;
  out.push_back(std::move(*checked));
  return out;
}

// Whether the server's configuration asks for a vault secret; a
// malformed placeholder counts too, so that its check refuses it.
bool names_a_secret(const Json& config) {
  // The whole configuration is searched as text, so a placeholder in an argument or the URL also
  // sends the entry to secret_server_record, which then refuses it with the reason, instead of to
  // Claude Code.
  std::string text = dump_compact(config);
  if (text.find("{{secret:") != std::string::npos) return true;
  auto names = find_secret_placeholders(text);
  return names && !names->empty();
}

// Unlike trimmed_text, this keeps an empty string as it is; `otherwise` stands in only for a
// missing member or one of another type.
std::string text_member(const Json& object, std::string_view key, std::string_view otherwise) {
  const Json* value = json_member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string(otherwise);
}

// Where a server belongs. The folder is set only for "local"; it is both the directory claude runs
// in and a part of a secret record's key.
struct Where {
  std::string scope;
  std::optional<std::string> folder;  // for "local"
};

// The record the host keeps for a server naming a secret, after its checks.
std::expected<Json, RouteFailure> secret_server_record(const CheckedMcpServer& entry, const std::string& account,
                                                       const Where& where) {
  // The record has no field for a client secret, so the entry is refused here; otherwise the
  // secret would be dropped without a word.
  if (entry.client_secret)
    return std::unexpected(bad_server("A server whose headers use secrets has no OAuth client here."));
  const Json& config = entry.config;
  std::string type = text_member(config, "type", "stdio");
  // This turns away "stdio" and also "ws", which the entry check lets through.
  if (type != "http" && type != "sse")
    return std::unexpected(bad_server(
        "Secrets go in an HTTP or SSE server's headers: a command's environment can't name one (use a header, or "
        "the session's secret_run)."));
  std::string url = text_member(config, "url", "");
  // Any "{{" is refused, not just a well-formed placeholder, so a mistyped one can't slip into the
  // URL.
  if (url.find("{{") != std::string::npos)
    return std::unexpected(bad_server("A secret goes in a header, not in the server's URL."));
  if (!secret_transport_allowed(url))
    return std::unexpected(
        bad_server("A server whose headers use a secret is reached over https (http only on this machine)."));
  if (const Json* env = json_member(config, "env"); env && dump_compact(*env).find("{{") != std::string::npos)
    return std::unexpected(bad_server("A secret goes in a header, not in the environment."));

  // Headers are split by value: "Bearer {{secret:API}}" goes whole, placeholder included, into the
  // secret ones, and a value without a placeholder into the plain ones. The record thus holds the
  // secret's name, not its value.
  Json plain = Json::object();
  Json secret = Json::object();
  if (const Json* headers = json_member(config, "headers"); headers && headers->is_object()) {
    for (auto it = headers->begin(); it != headers->end(); ++it) {
      std::string value = it->is_string() ? it->get<std::string>() : std::string();
      auto names = find_secret_placeholders(value);
      if (!names) return std::unexpected(bad_server(names.error().message));
      (names->empty() ? plain : secret)[it.key()] = std::move(value);
    }
  }
  // Reached when the placeholder sits elsewhere, for instance in the OAuth client ID, which
  // names_a_secret also sees.
  if (secret.empty()) return std::unexpected(bad_server("No header names a secret."));

  Json record = Json::object();
  // Name, account, scope and folder are the same four values that the caller puts in the
  // SecretServerKey. They have to stay in step, or adding a server again would leave its old
  // record beside the new one.
  record["name"] = entry.name;
  record["account"] = account;
  record["scope"] = where.scope;
  record["folder"] = json_or_null(where.folder);
  record["transport"] = type;
  record["url"] = url;
  record["headers"] = std::move(plain);
  record["secretHeaders"] = std::move(secret);
  record["at"] = now_ms();
  return record;
}

// Puts the record in place of the one with its key; the writer's failure.
Task<std::optional<std::string>> keep_secret_server(const fs::path& data_dir, Json record, SecretServerKey key) {
  // The job owns its path, record and key, so nothing it uses on the blocking pool depends on the
  // caller's variables.
  auto job = [data_dir, record = std::move(record), key = std::move(key)]() -> std::optional<std::string> {
    // Removing and appending happen in one change, so no other writer can come between them. A
    // replaced server moves to the end of the list.
    Status written = change_secret_servers(data_dir, [&](std::vector<Json>& records) {
      records = remove_matching_secret_servers(records, key);
      records.push_back(record);
      return true;
    });
    // The error's code stands in for an empty message, so that a failure has some text to show.
    if (!written) return written.error().message.empty() ? written.error().code : written.error().message;
    return std::nullopt;
  };
  co_return co_await run_blocking(std::move(job));
}

// Runs `claude mcp add-json` for a plain server; the failure's sentence.
Task<std::optional<std::string>> add_with_claude(const McpAccountContext& account, const Where& where,
                                                 const CheckedMcpServer& entry) {
  ClaudeMcpRun run;
  run.claude = account.claude;
  // A copy of the account's environment: what is set or erased below stays within this one run.
  run.env = account.env;
  run.time_limit_ms = kAddLimitMs;
  run.args = {"mcp", "add-json", "-s", where.scope};
  if (entry.client_secret) {
    // The flag carries no value; the secret itself travels in the environment variable, out of
    // sight of process lists.
    run.args.push_back("--client-secret");
    run.env["MCP_CLIENT_SECRET"] = *entry.client_secret;
  } else {
    // The account's environment may already hold this variable; without the erase, the child would
    // inherit a secret that doesn't belong to this server.
    run.env.erase("MCP_CLIENT_SECRET");
  }
  // The name and the JSON are positional and come after the options: `mcp add-json -s user docs
  // {...}`.
  run.args.push_back(entry.name);
  run.args.push_back(dump_compact(entry.config));
  // A user server is added from the home folder (the runner's default).
  if (where.folder) run.folder = fs::path(*where.folder);
  co_return claude_mcp_run_failure(co_await run_claude_mcp(std::move(run)));
}

// With nothing added before, the text is just the name and the reason, "c: <why>".
std::string add_failed_text(const std::vector<std::string>& added, const std::string& name, const std::string& why) {
  std::string text;
  for (const std::string& done : added) text += (text.empty() ? "Added " : ", ") + done;
  if (!text.empty()) text += "; ";
  return text + name + ": " + why;
}

}  // namespace

Task<std::expected<Json, RouteFailure>> add_mcp_servers_from_json(const McpRouteDeps& deps,
                                                                  const McpAccountContext& account,
                                                                  const Json& body) {
  Where where;
  where.scope = text_member(body, "scope", "") == "local" ? "local" : "user";
  if (where.scope == "local") {
    where.folder = mcp_folder_path(json_member_or_null(body, "folder"));
    // The disk is asked on the blocking pool, as a slow or remote folder could stall the request's
    // thread. The error code overload makes a missing or unreadable folder a plain "no" instead of
    // an exception.
    auto is_folder = [folder = where.folder] {
      std::error_code ec;
      return folder && fs::is_directory(*folder, ec);
    };
    if (!co_await run_blocking(std::move(is_folder)))
      co_return std::unexpected(route_failure(
          400, "bad_folder", "Choose a folder on that machine for a server that belongs to one folder."));
  }
  std::expected<Entries, RouteFailure> entries = entries_of_body(body);
  if (!entries) co_return std::unexpected(entries.error());
  if (account.config_dir) {
    // The result is dropped on purpose: a failure to make the directory does not end the request
    // here.
    auto make = [dir = *account.config_dir] { (void)make_private_dirs(dir); };
    co_await run_blocking(std::move(make));
  }

  std::vector<std::string> added;
  // One at a time and in order, so `added` is exact when an entry fails.
  for (const CheckedMcpServer& entry : *entries) {
    if (!names_a_secret(entry.config)) {
      if (auto failed = co_await add_with_claude(account, where, entry))
        co_return std::unexpected(route_failure(409, "add_failed", add_failed_text(added, entry.name, *failed)));
      added.push_back(entry.name);
      continue;
    }
    auto record = secret_server_record(entry, account.account_id, where);
    if (!record) co_return std::unexpected(record.error());
    // The key is built from the entry and `where`, not from the record, which is moved away in the
    // next call.
    SecretServerKey key{account.account_id, entry.name, where.scope, where.folder};
    if (auto failed = co_await keep_secret_server(deps.data_dir, std::move(*record), std::move(key)))
      co_return std::unexpected(route_failure(409, "add_failed", add_failed_text(added, entry.name, *failed)));
    added.push_back(entry.name);
  }
  Json answer = Json::object();
  answer["added"] = std::move(added);
  co_return answer;
}

}  // namespace ax
