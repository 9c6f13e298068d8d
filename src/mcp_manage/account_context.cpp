/*
 * Turns an MCP request into the account, the claude program and the environment of a run, and asks
 * that program about one server. Both resolve functions read space and profile from the request
 * and look the account up on the blocking pool; once they have one, finish_account_context locates
 * claude and builds the environment. The McpAccountContext goes from step to step by value, and
 * its program and environment are filled in last. check_mcp_server therefore needs a context that
 * a resolve function gave back; it hands the Status line claude printed to parse_mcp_list_status.
 */
#include "mcp_manage/account_context.hpp"

#include "claude/claude_env.hpp"
#include "common/files.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "mcp_manage/claude_mcp_run.hpp"
#include "mcp_manage/entry_checks.hpp"
#include "mcp_manage/server_masking.hpp"
#include "models/run_profile.hpp"

namespace ax {

namespace {

const Json* body_member(const Json& body, std::string_view key) { return json_member(body, key); }

// The space's Claude account with the id, looked up after the models
// settings' account map.
struct FoundAccount {
  // None when no account of the space has the id. That means something only when not_read is
  // empty, so not_read is tested first.
  std::optional<ModelProfile> profile;
  ClaudeEnvInputs inputs;
  std::optional<Error> not_read;  // models.json could not be read
};

}  // namespace

std::optional<std::string> mcp_query_value(const QueryMap& query, std::string_view key) {
  auto it = query.find(key);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

Json mcp_request_folder_value(const ApiRequest& request) {
  if (const Json* f = body_member(request.body, "folder")) return *f;
  if (auto q = mcp_query_value(request.query, "folder")) return Json(*q);
  return Json();
}

RouteFailure route_failure(std::uint16_t status, std::string_view code, std::string_view message) {
  return RouteFailure{std::string(code), std::string(message), status};
}

namespace {

// The space and the account id the request names, before any look-up of
// the account.
Task<McpAccountContext> read_account_request(const ApiRequest& request, const McpRouteDeps& deps) {
  McpAccountContext ctx;
  const Json* space = body_member(request.body, "space");
  // An empty or non-text body value falls through to the query; when that is empty too, the
  // default "personal" stays.
  if (space && space->is_string() && !space->get<std::string>().empty())
    ctx.space = space->get<std::string>();
  else if (auto q = mcp_query_value(request.query, "space"); q && !q->empty())
    ctx.space = *q;
  auto member = [&](std::string_view key) -> std::optional<Json> {
    const Json* v = body_member(request.body, key);
    return v ? std::optional<Json>(*v) : std::nullopt;
  };
  QueryMap no_query;  // the name and slug come from the body only
  auto team = co_await space_of_account_request(ctx.space, member("spaceName"), member("spaceSlug"), no_query,
                                                deps.teams);
  // A look-up that gives nothing and one that answers "no team" both leave the team empty.
  ctx.team = team ? *team : std::nullopt;
  const Json* profile = body_member(request.body, "profile");
  // Unlike the space, an empty text counts as given here; only a missing or non-text body value
  // lets the query decide.
  if (profile && profile->is_string())
    ctx.profile = profile->get<std::string>();
  else if (auto q = mcp_query_value(request.query, "profile"))
    ctx.profile = *q;
  else
    ctx.profile = "claude";
  co_return ctx;
}

RouteFailure claude_not_found() {
  return route_failure(409, "claude_not_found",
                       "Claude Code wasn't found on this computer. Install it, or set its path in Settings → Models.");
}

// The program and the environment of its runs for the account.
Task<std::expected<McpAccountContext, RouteFailure>> finish_account_context(McpAccountContext ctx,
                                                                             const ModelProfile& account,
                                                                             ClaudeEnvInputs inputs,
                                                                             const McpRouteDeps& deps) {
  // The id of the account really used. It can differ from ctx.profile, which keeps what the
  // request asked for.
  ctx.account_id = account.id;
  ctx.label = account.label;
  ctx.config_dir.reset();
  if (account.config_dir && !account.config_dir->empty()) ctx.config_dir = account.config_dir;
  auto location = co_await find_claude_command_cached(deps.probe, false);
  if (!location) co_return std::unexpected(claude_not_found());
  ctx.claude = location->path;
  // Comes after the look-up of the program because the environment is built with its path.
  ctx.env = co_await build_claude_child_env(ctx.claude, std::move(inputs), to_claude_profile(account));
  co_return ctx;
}

// The space's Claude account with the request's id: 404 no_account when
// the space has none by that id here.
Task<std::expected<McpAccountContext, RouteFailure>> find_space_account(McpAccountContext ctx,
                                                                         const McpRouteDeps& deps) {
  // The job holds its own copies of the store, team and id, so it shares nothing with the
  // coroutine while it runs on the blocking pool.
  auto job = [store = deps.models, team = ctx.team, wanted = ctx.profile] {
    FoundAccount out;
    auto file = load_models_file(store);
    // When the file did not read, its error is carried into inputs. The one test below then covers
    // both, and `*file` is reached only with a file that was read.
    auto inputs = file ? claude_env_inputs(store) : std::unexpected(file.error());
    ListedAccounts accounts = space_accounts(store, team);
    if (!inputs || accounts.not_read) {
      out.not_read = !inputs ? inputs.error() : *accounts.not_read;
      return out;
    }
    out.inputs = std::move(*inputs);
    std::string id = resolve_profile_id(*file, wanted);
    for (ModelProfile& p : accounts.profiles) {
      // The first match wins; the profile can be moved out because the list is local to the job.
      if (p.id == id) {
        out.profile = std::move(p);
        break;
      }
    }
    return out;
  };
  FoundAccount found = co_await run_blocking(std::move(job));
  // No run on an account or settings the person did not choose.
  if (found.not_read) co_return std::unexpected(to_api_error(*found.not_read, 500));
  if (!found.profile)
    co_return std::unexpected(
        route_failure(404, "no_account", "That Claude account is not one of this space's on this machine."));
  co_return co_await finish_account_context(std::move(ctx), *found.profile, std::move(found.inputs), deps);
}

}  // namespace

Task<std::expected<McpAccountContext, RouteFailure>> resolve_mcp_account_context(const ApiRequest& request,
                                                                                 const McpRouteDeps& deps) {
  McpAccountContext ctx = co_await read_account_request(request, deps);
  co_return co_await find_space_account(std::move(ctx), deps);
}

Task<std::expected<McpAccountContext, RouteFailure>> resolve_run_account_or_usual(const ApiRequest& request,
                                                                                  const McpRouteDeps& deps) {
  McpAccountContext ctx = co_await read_account_request(request, deps);
  // Passes a copy of ctx, because the fallback below still needs the space and team read from the
  // request.
  auto found = co_await find_space_account(ctx, deps);
  if (found || found.error().code != "no_account") co_return found;
  // Reads the inputs again, as a failed look-up gives back only its error.
  auto job = [store = deps.models] { return claude_env_inputs(store); };
  Result<ClaudeEnvInputs> inputs = co_await run_blocking(std::move(job));
  if (!inputs) co_return std::unexpected(to_api_error(inputs.error(), 500));
  const ModelProfile usual = builtin_profile();
  co_return co_await finish_account_context(std::move(ctx), usual, std::move(*inputs), deps);
}

std::optional<std::string> mcp_folder_path(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view text = trim_unicode(value.get_ref<const std::string&>());
  // After trimming, " /srv/app " passes, while "~/app" and "app" give none.
  if (!text.starts_with('/') || !can_name_a_file(text)) return std::nullopt;
  return normalize_path(text);
}

Task<std::expected<Json, RouteFailure>> check_mcp_server(const McpAccountContext& context, std::string name,
                                                         Json folder) {
  static const RE2 loose_name(R"(^[\w .:@-]{1,120}$)");
  // Either test is enough: "my server" passes by the loose pattern, which an empty name or one of
  // 121 characters does not match.
  if (!is_valid_mcp_server_name(name) && !regex_search(loose_name, name))
    co_return std::unexpected(route_failure(400, "bad_name", "No such server."));
  ClaudeMcpRun run;
  run.claude = context.claude;
  run.args = {"mcp", "get", name};
  run.env = context.env;
  run.time_limit_ms = 120000;
  if (auto path = mcp_folder_path(folder)) run.folder = *path;
  auto out = co_await run_claude_mcp(std::move(run));
  // Cut output is not parsed, since the lines looked for below could be in the part that is gone.
  if (out && (out->stdout_cut || out->stderr_cut)) {
    Json answer = Json::object();
    answer["found"] = false;
    answer["scope"] = nullptr;
    answer["status"] = "unknown";
    answer["detail"] = output_larger_than("What Claude Code says of " + name);
    co_return answer;
  }
  // A run that failed gives an empty text, which ends below as not found, "unknown" and a null
  // detail. The newline keeps the last line of stdout apart from the first of stderr, and escapes
  // go first so that the line-start patterns can match.
  std::string text = out ? strip_terminal_escapes(out->stdout + "\n" + out->stderr) : std::string();

  static const RE2 scope_re(R"((?im)^[ \t]*Scope:[ \t]*(User|Local|Project))");
  // The gaps are `[ \t]*` and not `\s*`, which would run over a line end and take the next line as
  // the value.
  static const RE2 status_re(R"((?m)^[ \t]*Status:[ \t]*(.+)$)");
  static const RE2 issue_re(R"((?m)^[ \t]*Issue:[ \t]*(.+)$)");
  static const RE2 none_re(R"((?i)No MCP server named)");
  Json answer = Json::object();
  auto status = regex_find(status_re, text);
  // The Status line alone decides `found`; a missing Scope line only makes the scope null.
  if (!status) {
    answer["found"] = false;
    answer["scope"] = nullptr;
    answer["status"] = "unknown";
    answer["detail"] = regex_search(none_re, text) ? Json("Claude Code has no server by that name here.") : Json();
    co_return answer;
  }
  McpListStatus parsed = parse_mcp_list_status((*status)[1]);
  answer["found"] = true;
  if (auto scope = regex_find(scope_re, text))
    answer["scope"] = to_lower_ascii((*scope)[1]);
  else
    answer["scope"] = nullptr;
  answer["status"] = parsed.status;
  // An Issue line takes precedence over the detail parsed from the status.
  if (auto issue = regex_find(issue_re, text))
    answer["detail"] = mask_secrets_in_text(trim_unicode((*issue)[1]));
  else
    answer["detail"] = parsed.detail ? Json(*parsed.detail) : Json();
  co_return answer;
}

// The first pattern that matches wins, so the order matters: "✔ Disabled" is "disabled", because
// the tick is looked at only after the more specific states.
McpListStatus parse_mcp_list_status(std::string_view raw) {
  static const RE2 needs_auth(R"((?i)Needs authentication|needs auth)");
  static const RE2 pending(R"((?i)Pending approval)");
  static const RE2 rejected(R"((?i)Rejected)");
  static const RE2 disabled(R"((?i)Disabled)");
  static const RE2 connected(R"(^✔|^✓|\bConnected\b)");
  static const RE2 failed(R"((?i)^✘|^✗|Failed)");
  static const RE2 dash(R"(\s+—\s+)");
  static const RE2 leading(R"(^[^\pL\pN\pM_(]+)");
  std::string_view text = trim_unicode(raw);
  if (regex_search(needs_auth, text)) return {"needs_auth", std::nullopt};
  if (regex_search(pending, text)) return {"pending", std::nullopt};
  if (regex_search(rejected, text)) return {"rejected", std::nullopt};
  if (regex_search(disabled, text)) return {"disabled", std::nullopt};
  if (regex_search(connected, text)) return {"connected", std::nullopt};
  if (regex_search(failed, text)) {
    auto dashes = regex_find_all(dash, text);
    if (dashes.empty()) return {"failed", std::nullopt};
    std::string rest;
    // Offsets come from pointer differences, so the matches must be views into `text` itself. The
    // reason starts after the first dash: "✗ Failed — timeout — retry" gives "timeout — retry",
    // later dashes being put back with single spaces.
    std::size_t pos = static_cast<std::size_t>(dashes[0][0].data() + dashes[0][0].size() - text.data());
    for (std::size_t i = 1; i <= dashes.size(); ++i) {
      std::size_t end = i < dashes.size() ? static_cast<std::size_t>(dashes[i][0].data() - text.data()) : text.size();
      if (i > 1) rest += " — ";
      rest += text.substr(pos, end - pos);
      if (i < dashes.size()) pos = end + dashes[i][0].size();
    }
    std::string_view trimmed = trim_unicode(rest);
    if (trimmed.empty()) return {"failed", std::nullopt};
    return {"failed", mask_secrets_in_text(trimmed)};
  }
  std::string detail(text);
  // Drops leading symbols and blanks up to the first letter, digit, mark, "_" or "(": "? Checking"
  // becomes "Checking". A text of symbols alone leaves an empty detail, not none.
  if (auto m = regex_find(leading, text)) detail = std::string(text.substr((*m)[0].size()));
  return {"unknown", detail};
}

}  // namespace ax
