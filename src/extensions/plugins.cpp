/*
 * Lists and changes Claude Code's plugins by running claude in the requested folder and reading
 * the JSON it prints. handle checks the folder and the account, then goes to list when there is no
 * action and to act when there is one. list uses a kept listing if it may, else runs claude in
 * turn; it searches, ranks and cuts the entries anew for each request, so neither search text nor
 * limit belongs to the cache key. act runs the action, drops the account's kept listings and only
 * then judges the output. The listings are shared by all requests and touched only under the lock.
 */
#include "extensions/plugins.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "common/json_file.hpp"
#include "common/regex.hpp"
#include "common/stale_entries.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "extensions/skills.hpp"
#include "mcp_manage/machine_servers.hpp"
#include "sessions/run_model.hpp"
#include "server/folder_argument.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDefaultLimit = 60;
constexpr std::size_t kMostLimit = 200;

// Refused arguments, a run that gave no output and an action that failed all answer 409; the
// message alone tells them apart.
Answer plugin_failed(std::string_view message) { return json_error_message_answer(409, "plugin_failed", message); }

// An absent text becomes "", so the entries built from it hold strings where the registry's
// entries hold null.
std::string text_member(const Json& object, std::string_view key) {
  return json_string(json_member_or_null(object, key)).value_or(std::string());
}

// The action word becomes an argument of claude, so only these five get through.
bool is_action(std::string_view word) {
  return word == "install" || word == "uninstall" || word == "enable" || word == "disable" || word == "update";
}

bool is_scope(std::string_view word) { return word == "user" || word == "project" || word == "local"; }

// The failure sentence a parsed line carries, when it marks a failure.
std::optional<std::string> line_failure(const Json& line) {
  const Json& success = json_member_or_null(line, "success");
  const Json& ok = json_member_or_null(line, "ok");
  const Json& error = json_member_or_null(line, "error");
  const Json& outcome = json_member_or_null(line, "outcome");
  const bool failed = (success.is_boolean() && !success.get<bool>()) || (ok.is_boolean() && !ok.get<bool>()) ||
                      !error.is_null() || (!outcome.is_null() && outcome != "ok");
  if (!failed) return std::nullopt;
  if (error.is_string()) return error.get<std::string>();
  // This may be "", as for {"success":false}. The caller must tell that from nullopt: "" is a
  // failure without a sentence, nullopt is no failure.
  return text_member(line, "message");
}

}  // namespace

// Each part must begin with a letter or digit, so an identifier cannot start with "-" and be taken
// by claude for an option. The pattern covers the whole text, at most 201 characters, and is
// compiled once, at the first call.
bool is_plugin_identifier(std::string_view text) {
  static const RE2 pattern(R"(^[A-Za-z0-9][A-Za-z0-9._-]{0,99}(@[A-Za-z0-9][A-Za-z0-9._-]{0,99})?$)");
  return regex_search(pattern, text);
}

Json installed_plugin(const Json& entry) {
  std::string id = text_member(entry, "id");
  // The first "@" splits the id: "fmt@tools" gives the name "fmt" and the marketplace "tools",
  // while "fmt" alone gives an empty marketplace.
  auto at = id.find('@');
  Json plugin = Json::object();
  plugin["id"] = id;
  plugin["name"] = at == std::string::npos ? id : id.substr(0, at);
  plugin["marketplace"] = at == std::string::npos ? std::string() : id.substr(at + 1);
  plugin["version"] = text_member(entry, "version");
  plugin["scope"] = text_member(entry, "scope");
  const Json& enabled = json_member_or_null(entry, "enabled");
  plugin["enabled"] = !(enabled.is_boolean() && !enabled.get<bool>());
  return plugin;
}

std::optional<Json> available_plugin(const Json& entry) {
  std::string id = text_member(entry, "pluginId");
  // Without an id the entry could not be named in an install action, so it is left out.
  if (id.empty()) return std::nullopt;
  Json plugin = Json::object();
  plugin["id"] = std::move(id);
  plugin["name"] = text_member(entry, "name");
  plugin["description"] = text_member(entry, "description");
  plugin["marketplace"] = text_member(entry, "marketplaceName");
  // A count that cannot be read is 0, which puts the plugin behind the others of its rank.
  plugin["installs"] = json_u64(json_member_or_null(entry, "installCount")).value_or(0);
  return plugin;
}

// "+5" gives 5, "0" gives 1 and "500" gives 200; "-3", "12a" and a lone "+" give 60.
std::size_t plugin_listing_limit(const std::optional<std::string>& text) {
  if (!text || text->empty()) return kDefaultLimit;
  std::string_view digits = *text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return kDefaultLimit;
  std::size_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::size_t>(c - '0');
    // Leaving as soon as 200 is passed keeps value at 2009 or less, so a long row of digits cannot
    // overflow it.
    if (value > kMostLimit) return kMostLimit;
  }
  return std::max<std::size_t>(value, 1);
}

Json search_available_plugins(const Json& available, std::string_view search, std::size_t limit) {
  const std::string q = to_lower_unicode(search);
  // Holds a pointer into `available`, so that only the plugins that make the cut are copied;
  // `available` must stay unchanged until then.
  struct Ranked {
    int rank;
    std::uint64_t installs;
    const Json* plugin;
  };
  std::vector<Ranked> ranked;
  if (available.is_array()) {
    for (const Json& plugin : available) {
      const std::string name = to_lower_unicode(text_member(plugin, "name"));
      // For the search "git", the name "git" ranks 0, "github" 1 and "my-git" 2; a plugin that
      // only mentions it in its description stays at 3, and one that does not is skipped. An empty
      // search leaves all at 3, so installs decide the order.
      int rank = 3;
      if (!q.empty()) {
        if (name == q)
          rank = 0;
        else if (name.starts_with(q))
          rank = 1;
        else if (name.find(q) != std::string::npos)
          rank = 2;
        else if (to_lower_unicode(text_member(plugin, "description")).find(q) == std::string::npos)
          continue;
      }
      ranked.push_back({rank, json_u64(json_member_or_null(plugin, "installs")).value_or(0), &plugin});
    }
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.installs > b.installs;
  });
  Json out = Json::array();
  for (std::size_t i = 0; i < ranked.size() && i < limit; ++i) out.push_back(*ranked[i].plugin);
  return out;
}

std::expected<std::vector<std::string>, std::string> plugin_action_args(std::string_view action, const Json& plugin,
                                                                        const Json& scope) {
  // The plugin is checked first, then the scope, then the action, so a request with several
  // mistakes is told of the first in that order.
  if (!plugin.is_string() || !is_plugin_identifier(plugin.get_ref<const std::string&>()))
    return std::unexpected("That is not a plugin name (name@marketplace).");
  std::optional<std::string> chosen;
  // A scope that is absent, empty or not a string counts as not given, and no --scope is passed. A
  // wrong word is refused even for "update", which would not use it.
  if (scope.is_string() && !scope.get_ref<const std::string&>().empty()) {
    if (!is_scope(scope.get_ref<const std::string&>())) return std::unexpected("The scope is user, project or local.");
    chosen = scope.get<std::string>();
  }
  if (!is_action(action)) return std::unexpected("No such plugin action: " + std::string(action) + ".");
  // With the scope "user", installing "fmt@tools" becomes: plugin install fmt@tools --scope user
  // --json.
  std::vector<std::string> args{"plugin", std::string(action), plugin.get<std::string>()};
  // claude's update takes no scope: it updates the plugin wherever it is.
  if (chosen && action != "update") {
    args.push_back("--scope");
    args.push_back(*chosen);
  }
  args.push_back("--json");
  return args;
}

// Reads the output line by line. A run that ended well but printed
// {"success":false,"message":"busy"} is still a failure, with the sentence "busy".
std::expected<Json, std::string> judge_plugin_action(const ClaudeMcpOutput& output) {
  // The line that decides may be past what is kept: none is taken.
  if (auto unread = unread_output(output)) return std::unexpected(*unread);
  std::optional<std::string> failure;
  for (std::string_view raw : split_keeping_empty(output.stdout, '\n')) {
    std::string_view line = trim_unicode(raw);
    if (line.empty()) continue;
    // Each line within the bound of a file another program writes.
    auto parsed = parse_line_within(line, kToolFileBound);
    // Lines that are not JSON objects, such as plain progress text, say nothing about the outcome
    // and are passed over.
    if (!parsed || !parsed->is_object()) continue;
    if (auto failed = line_failure(*parsed)) {
      // A line that says the action failed decides, whatever the exit code.
      if (!failure) failure = failed->empty() ? claude_run_failure_text(output) : *failed;
      continue;
    }
    // When the run itself failed, an object that reports no failure is not taken as the result:
    // the loop goes on, since a later line may hold the failure sentence.
    if (output.ok && !failure) return *parsed;
  }
  if (failure) return std::unexpected(*failure);
  if (output.ok) return Json{{"ok", true}};
  return std::unexpected(claude_run_failure_text(output));
}

std::size_t PluginRoutes::kept_listings() const {
  std::lock_guard lock(mu_);
  return listings_.size();
}

// Gives back a copy, so the caller can use it, or move out of it, after the lock is released. With
// fresh_only false a listing of any age will do, which list uses to fall back on older entries.
std::optional<PluginRoutes::Listing> PluginRoutes::kept(const ListingKey& key, bool fresh_only) const {
  std::lock_guard lock(mu_);
  auto it = listings_.find(key);
  if (it == listings_.end()) return std::nullopt;
  if (fresh_only && deps_.now_ms() - it->second.at >= kPluginListingKeepMs) return std::nullopt;
  return it->second;
}

Task<Answer> PluginRoutes::handle(ApiRequest& request, std::optional<std::string> action) {
  // The folder, the account and its space, and an action's plugin and
  // scope are all the routes read of the body: the rest goes before
  // anything waits.
  request.keep_body_members({"folder", "space", "spaceName", "spaceSlug", "profile", "plugin", "scope"});
  auto folder = read_folder_argument(request.query, request.body);
  if (!folder) co_return json_error_message_answer(folder.error().status, folder.error().code, folder.error().message);
  // The closure owns its copy of the path. An error while looking counts as no folder, because
  // is_directory then returns false instead of throwing.
  auto is_dir = [path = *folder] {
    std::error_code ec;
    return fs::is_directory(path, ec);
  };
  if (!co_await run_blocking(std::move(is_dir)))
    co_return json_error_message_answer(400, "bad_folder", *folder + " is not on this machine.");
  auto account = co_await resolve_run_account_or_usual(request, deps_.accounts);
  if (!account)
    co_return json_error_message_answer(account.error().status, account.error().code, account.error().message);
  if (!action) co_return co_await list(request, *account, *folder);
  co_return co_await act(request, *account, *folder, *action);
}

Task<Answer> PluginRoutes::list(ApiRequest& request, const McpAccountContext& account, const std::string& folder) {
  // act builds the first half of this key in the same way to find the account's listings; a change
  // to one must be made in the other.
  const ListingKey key{claude_user_config_path(account.env).string() + "|" + account.account_id, folder};
  auto fresh = request.query.find("fresh");
  // Only fresh=1 passes over the kept listing. What the new run finds is stored all the same and
  // serves later requests.
  const bool use_kept = fresh == request.query.end() || fresh->second != "1";
  std::optional<Listing> listing = use_kept ? kept(key, true) : std::nullopt;
  if (!listing) {
    // The turn lasts to the end of this block, over the run and the store, so a request waiting
    // for the same key finds the result instead of starting claude again. It is not held while the
    // skills are read.
    AsyncLock::Guard turn = co_await listing_turn_.lock();
    // The listing this request waited for may be the one it wants.
    if (use_kept) listing = kept(key, true);
    if (!listing) {
      ClaudeMcpRun run;
      run.claude = account.claude;
      run.args = {"plugin", "list", "--available", "--json"};
      run.env = account.env;
      run.time_limit_ms = kPluginListingTimeMs;
      run.folder = folder;
      // The listing is read as a file another program writes: one past the
      // bound is named, not read (the run keeps a byte more to tell).
      auto out = co_await run_claude_mcp(std::move(run));
      // Nothing is stored when the run gives no output at all, so the next request tries again.
      if (!out) co_return plugin_failed(out.error());
      Listing made;
      auto parsed = parse_file_text_within(trim_unicode(out->stdout), "Claude Code's plugin list", kToolFileBound);
      if (parsed && parsed->is_object()) {
        if (const Json& installed = json_member_or_null(*parsed, "installed"); installed.is_array())
          for (const Json& entry : installed) made.installed.push_back(installed_plugin(entry));
        if (const Json& available = json_member_or_null(*parsed, "available"); available.is_array())
          for (const Json& entry : available)
            if (auto plugin = available_plugin(entry)) made.available.push_back(std::move(*plugin));
      } else {
        // A listing that cannot be read still shows the entries listed before, however old, beside
        // its problem; without any the lists stay empty.
        if (auto before = kept(key, false)) {
          made.installed = std::move(before->installed);
          made.available = std::move(before->available);
        }
        made.problem =
            !parsed && parsed.error().code == "too_large" ? parsed.error().message : claude_run_failure_text(*out);
      }
      // A listing with a problem gets the present time too, so it serves for the next five minutes
      // unless fresh=1 asks for another run.
      made.at = deps_.now_ms();
      {
        std::lock_guard lock(mu_);
        forget_stale_entries(listings_, key, made.at, kPluginListingForgetMs, &Listing::at);
        // Stored as a copy, since this request still moves from its own below.
        listings_[key] = made;
      }
      listing = std::move(made);
    }
  }
  auto q = request.query.find("q");
  const std::string search = q == request.query.end() ? std::string() : std::string(trim_unicode(q->second));
  auto limit_text = mcp_query_value(request.query, "limit");
  // Skills are read anew for each request, even when the plugins come from the cache. The closure
  // holds its own paths.
  auto read_skills = [config = run_config_folder(account.env), project = fs::path(folder)] {
    return list_skills(config, project);
  };
  Json skills = co_await run_blocking(std::move(read_skills));
  Json answer = Json::object();
  // listing is this request's own copy, so moving out of it leaves the kept one whole.
  answer["installed"] = std::move(listing->installed);
  answer["available"] = search_available_plugins(listing->available, search, plugin_listing_limit(limit_text));
  answer["skills"] = std::move(skills);
  answer["problem"] = json_or_null(listing->problem);
  answer["checkedAt"] = listing->at;
  co_return json_answer(200, std::move(answer));
}

Task<Answer> PluginRoutes::act(ApiRequest& request, const McpAccountContext& account, const std::string& folder,
                               const std::string& action) {
  auto args = plugin_action_args(action, json_member_or_null(request.body, "plugin"),
                                 json_member_or_null(request.body, "scope"));
  // Refused arguments end here, before claude runs and before any kept listing is dropped.
  if (!args) co_return plugin_failed(args.error());
  ClaudeMcpRun run;
  run.claude = account.claude;
  run.args = std::move(*args);
  run.env = account.env;
  run.time_limit_ms = kPluginActionTimeMs;
  run.folder = folder;
  auto out = co_await run_claude_mcp(std::move(run));
  {
    // Whatever the action did shows at the next listing of every folder.
    const std::string profile = claude_user_config_path(account.env).string() + "|" + account.account_id;
    std::lock_guard lock(mu_);
    // This comes before the look at `out`, because a run that failed or was cut short may already
    // have changed something. Matching only the first half of the key drops the account's listings
    // for all folders.
    std::erase_if(listings_, [&](const auto& kept) { return kept.first.first == profile; });
  }
  if (!out) co_return plugin_failed(out.error());
  auto verdict = judge_plugin_action(*out);
  if (!verdict) co_return plugin_failed(verdict.error());
  Json answer = Json::object();
  answer["ok"] = true;
  answer["result"] = std::move(*verdict);
  co_return json_answer(200, std::move(answer));
}

void install_plugin_routes(HostView& host, std::shared_ptr<PluginRoutes> routes) {
  host.api_handlers().install(
      ApiFamily::plugins,
      [routes](ApiRequest& request, const std::vector<std::string>& captures) -> Task<std::optional<Answer>> {
        std::optional<std::string> action;
        // A GET leaves the action unset and so lists. A POST without a captured word carries "",
        // which goes to act and is refused there as no such action.
        if (request.method == "POST") action = captures.empty() ? std::string() : captures.front();
        co_return co_await routes->handle(request, std::move(action));
      });
}

}  // namespace ax
