/*
 * Answers a listing request from CommandListCache when it can, and otherwise from a claude run
 * whose output is parsed and stored before it is sent. list_slash_commands drives this: it checks
 * the folder, then resolves the account, because the cache key is made from both, and takes the
 * run lock only when a run is needed. Cached and new outcomes leave through the same entry_body,
 * so a screen sees one shape. A run that fails still becomes an entry, with its problem text
 * beside the last good list.
 */
#include "commands/slash_commands.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include "common/random.hpp"
#include "common/stale_entries.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "mcp_manage/machine_servers.hpp"
#include "server/folder_argument.hpp"

namespace ax {

namespace {

Json answer_body(const Json& commands, const Json& checked_at, const Json& problem) {
  Json body = Json::object();
  body["commands"] = commands;
  body["checkedAt"] = checked_at;
  body["problem"] = problem;
  return body;
}

Json entry_body(const CommandsCacheEntry& entry) {
  return answer_body(entry.commands, Json(entry.checked_at), json_or_null(entry.problem));
}

// A missing member and one of another type both read as empty: for a name that drops the whole
// element, for a description or argument hint it only blanks the text.
std::string text_or_empty(const Json& element, std::string_view key) {
  const Json* v = json_member(element, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The folder as read and whether it is a directory of this computer.
struct FolderRead {
  std::expected<std::string, ApiError> folder;
  bool here = false;
};

}  // namespace

std::optional<CommandsCacheEntry> CommandListCache::fresh_entry(const std::string& key, std::int64_t now) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // An entry stored at 1000 is still given at 300999 and no longer at 301000. The entry is
  // returned as a copy, since the map may change once the lock is released.
  if (it == entries_.end() || now - it->second.checked_at >= kCommandsFreshMs) return std::nullopt;
  return it->second;
}

CommandsCacheEntry CommandListCache::store(const std::string& key, std::optional<Json> commands,
                                           std::optional<std::string> problem, std::int64_t checked_at) {
  std::lock_guard lock(mu_);
  // Runs before the look-up below and is told the key, whose own entry is spared however old it
  // is, so its last good list is still there to carry over.
  forget_stale_entries(entries_, key, checked_at, kCommandsForgetMs, &CommandsCacheEntry::checked_at);
  CommandsCacheEntry entry;
  entry.checked_at = checked_at;
  if (commands) {
    entry.commands = std::move(*commands);
  } else {
    // With no earlier entry the list stays the empty array of a new CommandsCacheEntry, never
    // null.
    if (auto it = entries_.find(key); it != entries_.end()) entry.commands = it->second.commands;
    entry.problem = std::move(problem);
  }
  // A failure is stored with its own time too, so it is served like a good list until it ages out
  // or a request asks for a fresh one.
  entries_.insert_or_assign(key, entry);
  return entry;
}

std::optional<Json> map_command_entry(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  std::string name = text_or_empty(element, "name");
  if (name.empty()) return std::nullopt;
  Json item = Json::object();
  item["name"] = std::move(name);
  item["description"] = text_or_empty(element, "description");
  item["argumentHint"] = text_or_empty(element, "argumentHint");
  Json aliases = Json::array();
  if (const Json* list = json_member(element, "aliases"); list && list->is_array())
    for (const Json& alias : *list)
      if (alias.is_string()) aliases.push_back(alias);
  item["aliases"] = std::move(aliases);
  const Json* builtin = json_member(element, "builtin");
  // Anything but a real boolean true, a missing member or the text "true" included, counts as
  // false.
  item["builtin"] = builtin && builtin->is_boolean() && builtin->get<bool>();
  return item;
}

std::optional<Json> read_command_listing(std::string_view stdout_text, std::string_view request_id) {
  for (std::string_view line : split_keeping_empty(stdout_text, '\n')) {
    // The output holds one JSON value a line; lines that do not parse or are other kinds of
    // message are passed over.
    auto value = parse_lenient(line);
    if (!value || !value->is_object()) continue;
    const Json* type = json_member(*value, "type");
    if (!type || *type != "control_response") continue;
    const Json* response = json_member(*value, "response");
    if (!response || !response->is_object()) continue;
    const Json* id = json_member(*response, "request_id");
    // The type is tested first because get_ref throws on a value that is not a string.
    if (!id || !id->is_string() || id->get_ref<const std::string&>() != request_id) continue;
    const Json* inner = json_member(*response, "response");
    const Json* commands = inner && inner->is_object() ? json_member(*inner, "commands") : nullptr;
    // The matching answer ends the search even without a usable array. An empty array is a success
    // and gives an empty list, not none.
    if (!commands || !commands->is_array()) return std::nullopt;
    Json list = Json::array();
    for (const Json& element : *commands)
      if (auto item = map_command_entry(element)) list.push_back(std::move(*item));
    return list;
  }
  return std::nullopt;
}

std::string command_problem_text(const CommandOutput& output) {
  if (output.timed_out) return "Claude Code did not answer in time.";
  if (output.error) return "Claude Code could not start: " + *output.error;
  std::string_view last;
  for (std::string_view line : split_keeping_empty(output.stderr, '\n')) {
    // Trimming keeps a line of mere white space from replacing the last useful one. The views
    // point into output.stderr, so the text is copied on return.
    line = trim_unicode(line);
    if (!line.empty()) last = line;
  }
  if (!last.empty()) return std::string(cut_chars(last, 300));
  return "Claude Code did not list its commands (exit " + std::to_string(output.code) + ").";
}

Task<Answer> list_slash_commands(const ApiRequest& request, const CommandsDeps& deps) {
  // Touches the file system, so it runs on the blocking pool. It refers to the request's query and
  // body, which must stay alive until the await below ends.
  auto read = [&query = request.query, &body = request.body] {
    FolderRead out{read_folder_argument(query, body)};
    std::error_code ec;
    // With the error code given, a path that cannot be examined reads as not a directory instead
    // of throwing.
    if (out.folder) out.here = std::filesystem::is_directory(*out.folder, ec);
    return out;
  };
  FolderRead folder = co_await run_blocking(std::move(read));
  if (!folder.folder) co_return answer_from_result(std::unexpected(folder.folder.error()));
  // Nothing is cached here and checkedAt is null, as no run took place.
  if (!folder.here)
    co_return json_answer(200, answer_body(Json::array(), Json(), Json(*folder.folder + " is not on this machine.")));

  auto account = co_await resolve_run_account_or_usual(request, deps.accounts);
  if (!account) co_return answer_from_result(std::unexpected(account.error()));

  auto now = [&deps] { return deps.now_ms ? deps.now_ms() : ax::now_ms(); };
  const std::string key = claude_user_config_path(account->env).string() + "|" + *folder.folder;
  auto fresh = request.query.find("fresh");
  // Only the exact value "1" skips the cache; "true" or an empty value does not.
  if (fresh == request.query.end() || fresh->second != "1") {
    if (auto entry = deps.cache->fresh_entry(key, now())) co_return json_answer(200, entry_body(*entry));
  }

  AsyncLock::Guard permit = co_await deps.cache->runs().lock();
  // Read before the run, so the run's own length counts towards the entry's age: after a run of 4
  // seconds the list is served for 296 more.
  const std::int64_t checked_at = now();
  const std::string request_id = "commands_" + uuid_v4();
  Json control = Json::object();
  control["type"] = "control_request";
  control["request_id"] = request_id;
  control["request"] = Json{{"subtype", "initialize"}};
  CommandOptions options;
  // The newline ends the message, as the input is read line by line.
  options.input = dump_compact(control) + "\n";
  options.folder = *folder.folder;
  options.environment = account->env;
  options.time_limit = deps.time_limit;
  std::vector<std::string> args = arg_list("-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                           "--verbose");
  CommandOutput output = co_await run_command(account->claude, std::move(args), std::move(options));
  std::optional<Json> listing =
      output.error || output.timed_out ? std::nullopt : read_command_listing(output.stdout, request_id);
  std::optional<std::string> problem;
  // Either the listing or the problem is set, never both; store relies on this to choose between
  // replacing and keeping the old list.
  if (!listing) problem = command_problem_text(output);
  CommandsCacheEntry entry = deps.cache->store(key, std::move(listing), std::move(problem), checked_at);
  co_return json_answer(200, entry_body(entry));
}

void install_commands_routes(HostView& host, std::shared_ptr<const CommandsDeps> deps) {
  host.api_handlers().install(
      ApiFamily::commands, [deps](ApiRequest& request, const std::vector<std::string>&) -> Task<std::optional<Answer>> {
        // The folder and the account's space are all the listing reads of
        // the body: the rest goes before claude is run.
        request.keep_body_members({"folder", "space", "spaceName", "spaceSlug", "profile"});
        co_return co_await list_slash_commands(request, *deps);
      });
}

}  // namespace ax
