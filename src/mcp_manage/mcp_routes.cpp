/*
 * Routes a request of the family by its path to a coroutine that does the work, mostly through
 * short runs of claude, and turns each failure into a JSON error answer. Sign-ins and the folder
 * view branch off first; after them the body is cut down and the account context is resolved,
 * which every later handler takes. Blocking file work goes to the blocking pool, and a handler
 * reads what it needs of the body before letting it go. An approval is written to the folder's
 * settings, checked, and written to the account's settings only while the check still says
 * "pending"; the folder views then learn the status found.
 */
#include "mcp_manage/mcp_routes.hpp"

#include <expected>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include "common/command.hpp"
#include "common/encoding.hpp"
#include "common/env.hpp"
#include "common/files.hpp"
#include "common/folder_below.hpp"
#include "common/host_name.hpp"
#include "common/json_file.hpp"
#include "common/regex.hpp"
#include "common/state_file.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "mcp_manage/add_servers.hpp"
#include "mcp_manage/claude_mcp_run.hpp"
#include "mcp_manage/entry_checks.hpp"
#include "mcp_manage/machine_servers.hpp"
#include "mcp_manage/mcp_folder_view.hpp"
#include "mcp_manage/mcp_sign_in_routes.hpp"
#include "secrets/secret_servers.hpp"
#include "server/folder_argument.hpp"
#include "sessions/run_mcp.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

// Counts the strings kept, not the items of the query's array.
constexpr std::size_t kMaxListedFolders = 50;

Answer failure_answer(const RouteFailure& f) { return json_error_message_answer(f.status, f.code, f.message); }

const Json* body_member(const Json& body, std::string_view key) { return json_member(body, key); }

// A string in the body wins over the query, even an empty one; a scope of another type in the body
// counts as absent. With neither the result is "", which remove_server can still try against the
// host's own records.
std::string scope_value(const ApiRequest& request) {
  if (const Json* s = body_member(request.body, "scope"); s && s->is_string()) return s->get<std::string>();
  return mcp_query_value(request.query, "scope").value_or("");
}

// A missing, unreadable or non-array `folders` gives an empty list, not an error. Items that are
// not strings are skipped: ["/a", 3, "/b"] gives "/a" and "/b".
std::vector<std::string> listed_folders(const QueryMap& query) {
  std::vector<std::string> out;
  auto text = mcp_query_value(query, "folders");
  if (!text) return out;
  auto parsed = parse_lenient(*text);
  if (!parsed || !parsed->is_array()) return out;
  for (const Json& item : *parsed) {
    // Tested before each push, so a longer list is cut after 50 strings and the rest is ignored
    // without a word.
    if (out.size() >= kMaxListedFolders) break;
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::string machine_name() {
  std::string name = device_host_name();
  // Six is the length of ".local": "desk.local" becomes "desk". The size test keeps a host called
  // just ".local" from ending up with an empty name.
  if (name.size() > 6 && name.ends_with(".local")) name.resize(name.size() - 6);
  return name;
}

Task<Answer> list_servers(const ApiRequest& request, const McpRouteDeps& deps, const McpAccountContext& ctx) {
  bool check = mcp_query_value(request.query, "check") == "1";
  Json head = Json::object();
  head["account"] = Json{{"id", ctx.account_id}, {"label", ctx.label}, {"configDir", json_or_null(ctx.config_dir)}};
  head["machine"] = machine_name();
  head["platform"] = "linux";
  head["home"] = home_dir_or_root();
  co_return co_await machine_mcp_servers_answer(ctx, deps.data_dir, listed_folders(request.query), check,
                                                std::move(head));
}

// The run's folder is left unset; a caller whose command depends on one sets it afterwards.
ClaudeMcpRun management_run(const McpAccountContext& ctx, std::vector<std::string> args, int limit_ms) {
  ClaudeMcpRun run;
  run.claude = ctx.claude;
  run.args = std::move(args);
  run.env = ctx.env;
  run.time_limit_ms = limit_ms;
  return run;
}

// Tries the host's own records first and claude second, so a server the host keeps is removed even
// where claude would not know it. The name is checked before either, as it becomes an argument of
// the command.
Task<Answer> remove_server(ApiRequest& request, const McpRouteDeps& deps, const McpAccountContext& ctx,
                           std::string name) {
  if (!is_valid_mcp_server_name(name)) co_return json_error_message_answer(400, "bad_name", "No such server.");
  std::string scope = scope_value(request);
  if (scope == "project")
    co_return json_error_message_answer(
        400, "project",
        "This server is in the repo’s .mcp.json (shared with everyone who uses the repo): change it there.");
  // Read ahead of let_body_go, since the folder may stand in the body; the scope was taken above
  // for the same reason.
  std::optional<std::string> folder = mcp_folder_path(mcp_request_folder_value(request));
  request.let_body_go();

  // A server the host keeps for its own sessions is removed without claude.
  SecretServerKey key{ctx.account_id, name, scope, folder};
  // Holds copies of the data folder and the key, as it runs on the blocking pool. It gives true
  // only when a record matched and the changed records were written; otherwise the request goes on
  // to claude.
  auto forget = [data_dir = deps.data_dir, key] {
    bool dropped = false;
    Status written = change_secret_servers(data_dir, [&](std::vector<Json>& records) {
      auto kept = remove_matching_secret_servers(records, key);
      // Compared before `records` is replaced: after the move the old count is gone.
      dropped = kept.size() != records.size();
      records = std::move(kept);
      return dropped;
    });
    return dropped && written.has_value();
  };
  if (co_await run_blocking(std::move(forget))) co_return json_answer(200, Json{{"removed", name}});

  // Comes after the host's records, so a scope claude would not take can still match one of them.
  // An empty scope that matched nothing ends here too.
  if (scope != "user" && scope != "local")
    co_return json_error_message_answer(400, "bad_scope",
                                        "Claude Code manages that server itself (a connector of claude.ai or a "
                                        "plugin): change it there.");
  ClaudeMcpRun run = management_run(ctx, arg_list("mcp", "remove", "-s", scope, name), 60000);
  // Claude Code keeps local servers per folder, so the removal has to run in the server's own; a
  // user-wide one is found from anywhere.
  if (scope == "local" && folder) run.folder = *folder;
  auto out = co_await run_claude_mcp(std::move(run));
  if (auto failed = claude_mcp_run_failure(out)) co_return json_error_message_answer(409, "remove_failed", *failed);
  co_return json_answer(200, Json{{"removed", name}});
}

Task<Answer> check_answer(const McpAccountContext& ctx, std::string name, Json folder) {
  auto checked = co_await check_mcp_server(ctx, std::move(name), std::move(folder));
  if (!checked) co_return failure_answer(checked.error());
  co_return json_answer(200, std::move(*checked));
}

Task<Answer> logout_server(const McpAccountContext& ctx, std::string name, Json folder) {
  if (!is_valid_mcp_server_name(name)) co_return json_error_message_answer(400, "bad_name", "No such server.");
  auto out = co_await run_claude_mcp(management_run(ctx, arg_list("mcp", "logout", name), 30000));
  if (auto failed = claude_mcp_run_failure(out)) co_return json_error_message_answer(409, "logout_failed", *failed);
  // Answers with a new check instead of a bare success, so the reader sees the state the sign-out
  // left.
  co_return co_await check_answer(ctx, std::move(name), std::move(folder));
}

// The result is the failure text, and nullopt means success, so callers enter their error branch
// when it holds a value. The job owns its path and name.
Task<std::optional<std::string>> approve_in(fs::path settings, std::string name) {
  auto job = [settings = std::move(settings), name = std::move(name)] {
    return approve_mcp_json_server_in_settings(settings, name);
  };
  co_return co_await run_blocking(std::move(job));
}

Task<std::optional<std::string>> approve_in_folder(fs::path folder, std::string name) {
  auto job = [folder = std::move(folder), name = std::move(name)] {
    return approve_mcp_json_server_in_folder(folder, name);
  };
  co_return co_await run_blocking(std::move(job));
}

// A missing status, or one that is not a string, reads as "unknown". approve_server takes that as
// not pending, so it does not widen the approval to the account.
std::string status_of(const Json& answer) {
  auto it = answer.find("status");
  return it != answer.end() && it->is_string() ? it->get<std::string>() : "unknown";
}

// The folder views an approval changed are told, under the folder's name
// as the view takes it.
Task<void> refresh_folder_views(const ApiRequest& request, const McpRouteDeps& deps, const McpAccountContext& ctx,
                                const std::string& name, const std::string& status, bool account_wide) {
  if (!deps.folder_checks) co_return;
  // References are enough here: this coroutine waits for the job, and its callers wait for this
  // coroutine, so what they name stays alive.
  auto job = [&request, &deps, &ctx, &name, &status, account_wide] {
    auto folder = read_folder_argument(request.query, request.body);
    // The time is taken after the approval's own check has ended, so a view's check begun while
    // that one ran counts as stale as well.
    if (folder) note_mcp_approval(*deps.folder_checks, ctx, *folder, name, status, account_wide, now_ms());
  };
  co_await run_blocking(std::move(job));
}

Task<Answer> approve_server(const ApiRequest& request, const McpRouteDeps& deps, const McpAccountContext& ctx,
                            std::string name) {
  std::optional<std::string> folder = mcp_folder_path(mcp_request_folder_value(request));
  std::error_code ec;
  // The folder is tested first because the last condition dereferences it. With `ec` a file system
  // error reads as "no such file" instead of throwing.
  if (!folder || !is_valid_mcp_server_name(name) || !fs::is_regular_file(fs::path(*folder) / ".mcp.json", ec))
    co_return json_error_message_answer(400, "bad_server", "That server is not in a .mcp.json there.");
  if (auto failed = co_await approve_in_folder(fs::path(*folder), name))
    co_return json_error_message_answer(409, "approve_failed", *failed);
  auto first = co_await check_mcp_server(ctx, name, Json(*folder));
  // The approval is already written when its check fails, so the views are told before the failure
  // is answered.
  if (!first) {
    co_await refresh_folder_views(request, deps, ctx, name, "unknown", false);
    co_return failure_answer(first.error());
  }
  std::string status = status_of(*first);
  // Any other word, "unknown" included, ends the approval at the folder; only "pending" leads on
  // to the account's settings.
  if (status != "pending") {
    co_await refresh_folder_views(request, deps, ctx, name, status, false);
    co_return json_answer(200, Json{{"where", "folder"}, {"status", status}});
  }
  // Claude Code still asks: the account's own settings approve it too.
  if (auto failed = co_await approve_in(claude_user_settings_path(ctx.env), name))
    co_return json_error_message_answer(409, "approve_failed", *failed);
  auto second = co_await check_mcp_server(ctx, name, Json(*folder));
  const std::string found = second ? status_of(*second) : "unknown";
  // Account-wide this time: the name now stands in settings that apply to the account's other
  // folders, so their checks are out of date too.
  co_await refresh_folder_views(request, deps, ctx, name, found, true);
  if (!second) co_return failure_answer(second.error());
  co_return json_answer(200, Json{{"where", "account"}, {"status", found}});
}

Task<Answer> server_route(ApiRequest& request, const McpRouteDeps& deps, const McpAccountContext& ctx,
                          std::string name, std::string_view action) {
  const std::string& m = request.method;
  if (action.empty()) {
    if (m != "DELETE") co_return json_error_answer(405, "method");
    co_return co_await remove_server(request, deps, ctx, std::move(name));
  }
  if (m != "POST") co_return json_error_answer(405, "method");
  if (action == "test" || action == "logout") {
    // All either takes of the body is the folder: claude runs without it.
    Json folder = mcp_request_folder_value(request);
    request.let_body_go();
    if (action == "test") co_return co_await check_answer(ctx, std::move(name), std::move(folder));
    co_return co_await logout_server(ctx, std::move(name), std::move(folder));
  }
  if (action == "approve") co_return co_await approve_server(request, deps, ctx, std::move(name));
  // What is left is "login", because the path pattern in handle_mcp_routes admits only four
  // actions. A new action added there needs its own branch above this line, or it would start a
  // sign-in.
  co_return co_await answer_mcp_login_route(request, deps, ctx, std::move(name));
}

}  // namespace

fs::path claude_user_settings_path(const std::map<std::string, std::string>& env) {
  return claude_user_settings_file(run_config_dir(env));
}

namespace {

// The settings text with `name` approved, or the failure text: `text` is
// the file as it is (nullopt or blank: no file yet).
std::expected<std::string, std::string> approved_settings_text(const std::optional<std::string>& text,
                                                               const std::string& name, const fs::path& shown) {
  Json file = Json::object();
  if (text && !trim_unicode(*text).empty()) {
    auto parsed = parse_file_text_within(*text, shown, kToolFileBound);
    if (!parsed && parsed.error().code == "too_large") return std::unexpected(parsed.error().message);
    // Text that does not parse becomes a null value, so it fails the object test below with the
    // same sentence as an array or a number would.
    file = parsed.value_or(Json());
    if (!file.is_object()) return std::unexpected(shown.string() + " is not valid JSON: fix it first.");
  }
  // The list is rebuilt from its strings alone: ["a", 3] with "b" approved becomes ["a", "b"]. A
  // value that is no array is replaced by a new list.
  Json enabled = Json::array();
  if (auto it = file.find("enabledMcpjsonServers"); it != file.end() && it->is_array())
    for (const Json& item : *it)
      if (item.is_string()) enabled.push_back(item);
  bool listed = false;
  for (const Json& item : enabled) listed = listed || item == name;
  // Approving the same name twice leaves one entry.
  if (!listed) enabled.push_back(name);
  file["enabledMcpjsonServers"] = std::move(enabled);
  // Drops every occurrence of the name and keeps the other items, those that are not strings
  // included. The key is not created when absent.
  if (auto it = file.find("disabledMcpjsonServers"); it != file.end() && it->is_array()) {
    Json kept = Json::array();
    for (const Json& item : *it)
      if (!(item.is_string() && item == name)) kept.push_back(item);
    *it = std::move(kept);
  }
  return file.dump(2) + "\n";
}

}  // namespace

std::optional<std::string> approve_mcp_json_server_in_settings(const fs::path& settings, const std::string& name) {
  // Held until the function returns. Without it two approvals at once could read the same list,
  // and the later write would lose the earlier name.
  auto lock = lock_state_file(settings);
  std::optional<std::string> text;
  auto read = read_file_limited(settings, kToolFileBound.max_bytes);
  // A file too large or not read to its end stops the approval, since writing would replace
  // content never seen. Other read errors, such as a missing file, leave `text` empty and a new
  // object is started.
  if (read) text = std::move(*read);
  else if (read.error().code == "too_large") return file_larger_than(settings, kToolFileBound).message;
  else if (read_did_not_finish(settings, read.error())) return state_file_not_read(settings, read.error()).message;
  auto changed = approved_settings_text(text, name, settings);
  if (!changed) return changed.error();
  std::error_code ec;
  // Done only once the new text exists, so a refused file creates no folders. A folder already
  // there is no error.
  fs::create_directories(settings.parent_path(), ec);
  if (ec) return "Could not make " + settings.parent_path().string() + ": " + ec.message();
  Status written = rewrite_file_keep_mode(settings, *changed);
  if (auto failed = write_failure_text(written, settings.string())) return failed;
  return std::nullopt;
}

std::optional<std::string> approve_mcp_json_server_in_folder(const fs::path& folder, const std::string& name) {
  const fs::path settings = folder / ".claude" / "settings.local.json";
  auto lock = lock_state_file(settings);
  // The read, the mode lookup and the write below all go through this one opened folder instead of
  // its path, so they meet the same directory even if the path changes in between.
  auto dir = open_folder_below(folder, ".claude", true);
  if (!dir) return dir.error().message;
  std::optional<std::string> text;
  auto read = read_file_below(*dir, "settings.local.json", kToolFileBound.max_bytes);
  // Only "not_found" counts as no file yet; every other error ends the approval with its message
  // and nothing is written.
  if (read) text = std::move(*read);
  else if (read.error().code == "too_large") return file_larger_than(settings, kToolFileBound).message;
  else if (read.error().code != "not_found") return read.error().message;
  auto changed = approved_settings_text(text, name, settings);
  if (!changed) return changed.error();
  // The file keeps its mode (0600 for a new one), as rewrite_file_keep_mode keeps it.
  struct stat st {};
  unsigned mode = 0600;
  // The mask drops the file type bits: 0100644 becomes 0644. When the lookup fails, 0600 stands.
  if (::fstatat(dir->fd(), "settings.local.json", &st, AT_SYMLINK_NOFOLLOW) == 0) mode = st.st_mode & 07777;
  Status written = write_file_below(*dir, "settings.local.json", *changed, mode);
  if (auto failed = write_failure_text(written, settings.string())) return failed;
  return std::nullopt;
}

// The order of the branches matters: sign-ins by id and the folder view return before the body is
// cut down and without the account context resolved here.
Task<Answer> handle_mcp_routes(ApiRequest& request, const McpRouteDeps& deps) {
  static const RE2 login_path(R"(^/api/mcp/logins/([A-Za-z0-9_-]{6,40})(/paste)?$)");
  // The length is that of the name still percent-encoded, and the name may hold no plain slash; an
  // encoded one passes, as decoding comes after the match.
  static const RE2 server_path(R"(^/api/mcp/servers/([^/]{1,180})(?:/(test|approve|login|logout))?$)");
  const std::string& m = request.method;
  if (auto g = regex_find(login_path, request.path)) {
    bool paste = !(*g)[2].empty();
    // The path has matched by now, so a wrong method is answered here with 405 and does not fall
    // through to the routes below.
    if (paste ? m != "POST" : (m != "GET" && m != "DELETE")) co_return json_error_answer(405, "method");
    co_return co_await answer_mcp_logins_route(request, deps, std::string((*g)[1]), paste);
  }
  if (request.path == "/api/mcp/folder" && m == "GET") co_return co_await answer_mcp_folder_route(request, deps);

  // What the other routes read of the body: the account and its space,
  // the folder and the scope, and the servers added (pasted JSON or the
  // form's one). The rest goes before anything waits; an approval reads the
  // folder again from what is kept, after its waits.
  request.keep_body_members({"space", "spaceName", "spaceSlug", "profile", "folder", "scope", "json", "name", "server"});
  // An account that does not resolve is reported before the path is looked at further, so even an
  // unknown path gets that failure and not a 404.
  auto ctx = co_await resolve_mcp_account_context(request, deps);
  if (!ctx) co_return failure_answer(ctx.error());
  if (request.path == "/api/mcp") {
    if (m == "GET") co_return co_await list_servers(request, deps, *ctx);
    if (m == "POST") {
      auto added = co_await add_mcp_servers_from_json(deps, *ctx, request.body);
      if (!added) co_return failure_answer(added.error());
      co_return json_answer(201, std::move(*added));
    }
    co_return json_error_answer(404, "no_route");
  }
  if (auto g = regex_find(server_path, request.path)) {
    std::string raw((*g)[1]);
    // "claude.ai%20Gmail" becomes "claude.ai Gmail"; a name that does not decode is used as it
    // came.
    std::string name = percent_decode(raw).value_or(raw);
    co_return co_await server_route(request, deps, *ctx, std::move(name), (*g)[2]);
  }
  co_return json_error_answer(404, "no_route");
}

// The handler shares ownership of `deps`, which therefore lives as long as the handler does. The
// coroutine reads it from the closure, not from a copy of its own, so the handler must outlive the
// requests it is running.
void install_mcp_routes(HostView& host, std::shared_ptr<const McpRouteDeps> deps) {
  host.api_handlers().install(
      ApiFamily::mcp, [deps](ApiRequest& request, const std::vector<std::string>&) -> Task<std::optional<Answer>> {
        co_return co_await handle_mcp_routes(request, *deps);
      });
}

}  // namespace ax
