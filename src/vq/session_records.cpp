/*
 * Keeps one JSON record per session in the store's kv table. The writer reads the old record back
 * through the loader first, so a repeated report costs a read and no write.
 */
#include "vq/session_records.hpp"

#include "store/session_store.hpp"

namespace ax {

std::string session_mcp_key(std::string_view session_id) { return "mcp." + std::string(session_id); }

void record_session_mcp_status(SessionStore& store, std::string_view session_id, const Json& servers,
                               std::int64_t at, std::string_view from) {
  if (!servers.is_array() || servers.empty()) return;
  if (auto stored = load_session_mcp_status(store, session_id)) {
    // The loader returns only records with a `servers` list, so this lookup finds one. `at` is
    // left out of the comparison: an unchanged report keeps the time of its first storing.
    const Json& kept = (*stored)["servers"];
    const Json* source = json_member(*stored, "from");
    if (kept == servers && source != nullptr && source->is_string() && *source == from) return;
  }
  Json record = Json::object();
  record["servers"] = servers;
  record["at"] = at;
  record["from"] = std::string(from);
  put_store_kv(store, session_mcp_key(session_id), dump_compact(record));
}

std::optional<Json> load_session_mcp_status(SessionStore& store, std::string_view session_id) {
  auto text = get_store_kv(store, session_mcp_key(session_id));
  if (!text) return std::nullopt;
  auto parsed = parse_lenient(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* servers = json_member(*parsed, "servers");
  if (servers == nullptr || !servers->is_array()) return std::nullopt;
  return parsed;
}

}  // namespace ax
