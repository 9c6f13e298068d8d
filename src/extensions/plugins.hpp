// Claude Code's plugins for a folder of this computer, as the screens list
// and manage them: every listing and action is a `claude plugin ... --json`
// run of the request's Claude account (the host never edits Claude Code's
// plugin files), the listing kept five minutes, with the skills beside it;
// the listings of other folders or accounts not listed again for half an
// hour are dropped when a listing is stored. The listing (the plugin
// manifests as claude reads them) is read within kToolFileBound
// (common/json_file.hpp): one past it keeps the lists listed before, with
// "Claude Code's plugin list is not read: it is larger than 4 MiB." or
// "...: what it holds would take more than 12 MiB of memory." as the
// listing's problem.
//
// Thread safety: one PluginRoutes serves every request. Its listing cache
// is behind a lock held only for a lookup, a store or a removal; the
// listing runs take turns on an AsyncLock, one at a time for the host.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/answer.hpp"
#include "common/async_signal.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "mcp_manage/account_context.hpp"
#include "mcp_manage/claude_mcp_run.hpp"
#include "server/host_view.hpp"

namespace ax {

inline constexpr std::int64_t kPluginListingKeepMs = 300000;
inline constexpr std::int64_t kPluginListingForgetMs = 1800000;  // other keys dropped once this much older
inline constexpr int kPluginListingTimeMs = 60000;
inline constexpr int kPluginActionTimeMs = 180000;

// name@marketplace (the marketplace optional), each part a letter or digit
// then up to 99 of letters, digits, ".", "_" and "-".
bool is_plugin_identifier(std::string_view text);

// {id, name, marketplace, version, scope, enabled} of one entry of
// `installed` (enabled false only when claude said exactly false).
Json installed_plugin(const Json& entry);
// {id, name, description, marketplace, installs} of one entry of
// `available`; nothing for an entry without a pluginId.
std::optional<Json> available_plugin(const Json& entry);

// The "limit" query: 60 when absent or not a whole number, 0 as 1, at most
// 200.
std::size_t plugin_listing_limit(const std::optional<std::string>& text);

// The available plugins matching the search (lower-cased): the name equal
// to it, then beginning with it, then containing it, then the description
// containing it (everything at that last rank for an empty search); more
// installs first within a rank, then their order; the first `limit`.
Json search_available_plugins(const Json& available, std::string_view search, std::size_t limit);

// The arguments of a plugin action: plugin <action> <id> [--scope <scope>]
// --json, the scope left out for "update"; or the failure sentence for an
// identifier, scope or action that is refused.
std::expected<std::vector<std::string>, std::string> plugin_action_args(std::string_view action, const Json& plugin,
                                                                        const Json& scope);

// What an action's run came to: the first JSON object it printed that
// reports no failure (or {"ok":true} when it printed none and succeeded),
// else the failure sentence: the failing line's `error`, else its
// `message`, else the sentence of the run's output. A line marks a failure
// with `success` or `ok` exactly false, an `error` that is not null, or an
// `outcome` other than "ok". An output past what is kept of one is no
// verdict: unread_output's sentence (claude_mcp_run.hpp).
std::expected<Json, std::string> judge_plugin_action(const ClaudeMcpOutput& output);

struct PluginRouteDeps {
  McpRouteDeps accounts;
  std::function<std::int64_t()> now_ms;
};

class PluginRoutes {
 public:
  explicit PluginRoutes(PluginRouteDeps deps) : deps_(std::move(deps)) {}

  // GET /api/plugins (no action) and POST /api/plugins/<action>.
  Task<Answer> handle(ApiRequest& request, std::optional<std::string> action);

  // The listings kept right now (for tests).
  std::size_t kept_listings() const;

 private:
  struct Listing {
    Json installed = Json::array();
    Json available = Json::array();
    std::int64_t at = 0;
    std::optional<std::string> problem;
  };
  // The account's Claude Code configuration file and id, and the folder:
  // what claude lists differs by all three (a project's plugins are
  // enabled in their own folder only).
  using ListingKey = std::pair<std::string, std::string>;

  Task<Answer> list(ApiRequest& request, const McpAccountContext& account, const std::string& folder);
  Task<Answer> act(ApiRequest& request, const McpAccountContext& account, const std::string& folder,
                   const std::string& action);
  std::optional<Listing> kept(const ListingKey& key, bool fresh_only) const;

  PluginRouteDeps deps_;
  mutable std::mutex mu_;
  std::map<ListingKey, Listing> listings_;
  AsyncLock listing_turn_;
};

// Installs the handler of GET /api/plugins and POST /api/plugins/<action>.
void install_plugin_routes(HostView& host, std::shared_ptr<PluginRoutes> routes);

}  // namespace ax
