// The search of the public MCP Registry that the MCP-servers screens offer:
// GET <registry>/v0/servers with the person's search text, the records read
// into entries, ranked for the search and cut to 40, and each good answer
// kept for ten minutes per search text.
//
// Thread safety: a McpRegistrySearch is shared by every request; its cache
// is behind a lock held only for a lookup or a store, never across the
// registry's answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "server/host_view.hpp"

namespace ax {

// The registry used when PELORCAST_MCP_REGISTRY is unset or empty.
inline constexpr std::string_view kPublicMcpRegistry = "https://registry.modelcontextprotocol.io";
// Answers are kept this long per search text.
inline constexpr std::int64_t kRegistryCacheMs = 600000;
// At most this many entries are answered.
inline constexpr std::size_t kRegistryAnswerEntries = 40;
// The registry's answer is read up to this size.
inline constexpr std::size_t kRegistryBodyLimit = 8u << 20;

// One record of the registry's "servers" array as the screens get it:
// {id, title, description, version, repository, website, remotes,
// packages} (texts null when absent, the lists [] when absent); nothing for
// a record without a name, or one the registry marks other than "active".
std::optional<Json> read_mcp_registry_metadata(const Json& record);

// 0 best, 3 for anything else (and for every entry when `search` is empty):
// the short name (after the identifier's last "/") or the title equal to
// the search, then beginning with it, then the identifier or the title
// containing it; compared in lower case.
int registry_rank(const Json& entry, std::string_view search);

// The search text a request names: "q" trimmed and cut to 80 characters.
std::string registry_search_text(const QueryMap& query);

struct McpRegistryDeps {
  // The registry's base address, read at each search.
  std::function<std::string()> base_url;
  std::function<std::int64_t()> now_ms;
};
// PELORCAST_MCP_REGISTRY, else the public registry; the wall clock.
McpRegistryDeps host_mcp_registry_deps();

class McpRegistrySearch {
 public:
  explicit McpRegistrySearch(McpRegistryDeps deps) : deps_(std::move(deps)) {}

  // 200 {"servers":[...]} at most 40, or 502 {"error":"registry","message"}
  // (failures are not kept).
  Task<Answer> search(const QueryMap& query);

 private:
  struct Kept {
    Json answer;
    std::int64_t at = 0;
  };
  McpRegistryDeps deps_;
  std::mutex mu_;
  std::map<std::string, Kept> cache_;
};

// Installs the handler of GET /api/registry/mcp.
void install_mcp_registry_route(HostView& host, std::shared_ptr<McpRegistrySearch> search);

}  // namespace ax
