#include "mcp_manage/mcp_folder_view.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "browser/browser_setup.hpp"
#include "claude_stream/mcp_status.hpp"
#include "common/answer_pieces.hpp"
#include "common/encoding.hpp"
#include "common/heap_trim.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "connectors/connector_products.hpp"
#include "connectors/connector_settings.hpp"
#include "connectors/connector_state.hpp"
#include "server/folder_argument.hpp"
#include "server/shared_state.hpp"
#include "sessions/run_mcp.hpp"

namespace ax {

namespace fs = std::filesystem;

std::shared_ptr<McpFolderChecks> make_mcp_folder_checks() { return std::make_shared<McpFolderChecks>(); }

namespace {

Json folder_entry(std::string_view name, std::string_view status, std::string_view source, std::string_view origin,
                  Json note) {
  Json e = Json::object();
  e["name"] = name;
  e["status"] = status;
  e["source"] = source;
  e["origin"] = origin;
  e["note"] = std::move(note);
  return e;
}

// What the files say, read on the blocking pool.
struct FolderFiles {
  // Taken on the thread that read the files, after them, and let go after
  // them: their heap goes back to the system (common/heap_trim.hpp).
  HeapTopReturn heap_top;
  OwnMcpServers config;
  bool browser = true;
  std::uint16_t ostrinadb_port = kDefaultOstrinadbPort;
  std::optional<std::string> ostrinadb_port_not_read;  // its sentence
};

struct ConnectedProduct {
  std::string service;
  std::string reserved;
};

// Runs `claude mcp list` in the folder and stores what it found under the
// key, then wakes the waiters. Runs on its own, whether or not the request
// that started it is still there.
Task<void> run_folder_check(std::shared_ptr<McpFolderChecks> cache, std::string key,
                            std::shared_ptr<RunningFolderCheck> running, McpAccountContext context,
                            std::string folder) {
  FolderCheckResult result;
  result.at = now_ms();
  try {
    auto listed_servers = co_await list_claude_mcp_servers(context, folder);
    if (listed_servers)
      result.servers = std::move(*listed_servers);
    else
      result.problem = listed_servers.error().message;
  } catch (const std::exception& e) {
    log_once("mcp-folder-check", std::string("The MCP servers of a folder could not be checked: ") + e.what());
    result.problem = "Claude Code could not be asked.";
  }
  {
    std::lock_guard lock(cache->mu);
    FolderCheckEntry& entry = cache->entries[key];
    // One begun before an approval is shown under what that approval
    // found; one begun after it knows.
    if (result.at > entry.changed_at) entry.approved.clear();
    if (!entry.result || result.at > entry.changed_at) entry.result = std::move(result);
    if (entry.running == running) entry.running.reset();
  }
  running->done.set(true);
}

// Sweeps, then takes the key's entry, starting a check when none runs and
// the result is missing, stale or not wanted. The running check, if any.
std::shared_ptr<RunningFolderCheck> take_entry(McpFolderChecks& cache, const std::string& key, bool fresh,
                                               std::int64_t now, std::shared_ptr<RunningFolderCheck> starting) {
  std::lock_guard lock(cache.mu);
  std::erase_if(cache.entries, [&](const auto& item) {
    const FolderCheckEntry& e = item.second;
    const std::int64_t last = std::max(e.result ? e.result->at : 0, e.approved.empty() ? 0 : e.changed_at);
    return !e.running && now - last >= kFolderCheckKeptMs;
  });
  FolderCheckEntry& entry = cache.entries[key];
  const bool stale = !entry.result || now - entry.result->at >= kFolderCheckFreshMs ||
                     entry.result->at <= entry.changed_at;
  if (!entry.running && (stale || fresh)) entry.running = std::move(starting);
  return entry.running;
}

// What the folder view's list is made from as its reader takes it.
struct FolderListing {
  FolderFiles files;
  std::optional<FolderCheckResult> result;
  std::map<std::string, std::string> approved;  // what an approval found
  std::vector<Json> own;                        // the host's own servers' entries
  std::vector<ConnectedProduct> connected;
  std::string space_label;
  FolderEntryContext entries{files.config, {}};  // refers to `files`: the listing stays where it is made

  // What an approval found wins over what a check before it found.
  std::string status_of(const std::string& name, const std::string& found) const {
    auto it = approved.find(name);
    return it != approved.end() ? it->second : found;
  }
};

// The list's entries in order, one at a time: the host's own; the servers
// the check found (else the files' names, sorted) and those approved since;
// those awaiting approval. Each named once; a server of the person's own
// that reaches a product connected here "held", with the note why.
class FolderEntryWriter {
 public:
  explicit FolderEntryWriter(std::unique_ptr<FolderListing> listing) : l_(std::move(listing)) {
    if (!l_->result) std::sort(l_->files.config.names.begin(), l_->files.config.names.end());
    approved_ = l_->approved.begin();
  }

  bool operator()(std::string& out) {
    if (own_ < l_->own.size()) {
      out += dump_compact(l_->own[own_++]);
      return true;
    }
    for (;;) {
      std::optional<std::pair<std::string, std::string>> next = candidate();
      if (!next) return false;
      std::optional<Json> e = folder_server_entry(l_->entries, next->first, std::move(next->second));
      if (!e) continue;
      hold_if_connected(*e);
      out += dump_compact(*e);
      return true;
    }
  }

 private:
  // The next name to list and the status found for it; none once all are.
  std::optional<std::pair<std::string, std::string>> candidate() {
    const OwnMcpServers& config = l_->files.config;
    if (l_->result) {
      const auto& servers = l_->result->servers;
      if (found_ < servers.size()) {
        const ListedMcpServer& s = servers[found_++];
        return std::pair(s.name, l_->status_of(s.name, s.status));
      }
      while (approved_ != l_->approved.end()) {
        const auto& [name, status] = *approved_++;
        if (config.has(name)) return std::pair(name, status);
      }
    } else if (found_ < config.names.size()) {
      const std::string& name = config.names[found_++];
      return std::pair(name, l_->status_of(name, "unknown"));
    }
    if (pending_ < config.awaiting_approval.size()) return std::pair(config.awaiting_approval[pending_++], "pending");
    return std::nullopt;
  }

  // A server of the person's own that reaches a product connected here is
  // left out of sessions: they use the connection instead.
  void hold_if_connected(Json& e) const {
    const std::string& name = e["name"].get_ref<const std::string&>();
    auto definition = l_->files.config.entries.find(name);
    if (definition == l_->files.config.entries.end()) return;
    for (const ConnectedProduct& product : l_->connected) {
      if (product.reserved == name) continue;
      if (!is_product_mcp_server(product.service, definition->second, l_->files.ostrinadb_port)) continue;
      e["status"] = "held";
      e["note"] = fmt::format("Your own {} server is left out: sessions in {} use its connection ({}).",
                              product_display_name(product.service), l_->space_label, product.reserved);
    }
  }

  std::unique_ptr<FolderListing> l_;
  std::size_t own_ = 0, found_ = 0, pending_ = 0;
  std::map<std::string, std::string>::const_iterator approved_;
};

// The first half of a check's key: the account's .claude.json.
std::string check_key_account(const McpAccountContext& context) {
  return decode_utf8_lossy(claude_user_file(run_config_dir(context.env)).string()) + "|";
}

}  // namespace

std::string shadowed_server_note(std::string_view name) {
  std::string_view what = name == "pcst_browser" ? "browser" : name == "pcst" ? "tools" : "connector";
  return fmt::format("This machine's own {} (Pelorcast's {} not added under the same name).", name, what);
}

std::optional<Json> folder_server_entry(FolderEntryContext& context, const std::string& name, std::string status) {
  if (context.config.is_switched_off(name) || !context.listed.insert(name).second) return std::nullopt;
  std::string source;
  if (auto reported = reported_server_source(name)) {
    source = *reported;
  } else {
    auto scope = context.config.scopes.find(name);
    source = scope != context.config.scopes.end() ? scope->second : "user";
  }
  bool pending = context.config.awaits_approval(name);
  if (pending) status = "pending";
  Json note;
  if (context.shadowed.contains(name))
    note = shadowed_server_note(name);
  else if (pending)
    note = std::string(kPendingProjectServerNote);
  return folder_entry(name, status, source, "machine", std::move(note));
}

void add_folder_server_entry(FolderEntryContext& context, Json& list, const std::string& name,
                             std::string status) {
  if (auto entry = folder_server_entry(context, name, std::move(status))) list.push_back(std::move(*entry));
}

void note_mcp_approval(McpFolderChecks& cache, const McpAccountContext& context, const std::string& folder,
                       const std::string& name, const std::string& status, bool account_wide, std::int64_t now) {
  const std::string account = check_key_account(context);
  const std::string own = account + folder;
  std::lock_guard lock(cache.mu);
  // The approving account's view of the folder, made when none was asked
  // for yet.
  cache.entries[own].approved[name] = status;
  for (auto& [key, entry] : cache.entries) {
    const bool same_folder = key.size() > folder.size() && key.ends_with(folder) &&
                             key[key.size() - folder.size() - 1] == '|';
    if (!same_folder && !(account_wide && key.starts_with(account))) continue;
    entry.changed_at = std::max(entry.changed_at, now);
  }
}

Task<Answer> list_folder_mcp_servers(const ApiRequest& request, const McpRouteDeps& deps) {
  auto folder_arg = read_folder_argument(request.query, request.body);
  if (!folder_arg) co_return json_error_message_answer(folder_arg.error().status, folder_arg.error().code,
                                                       folder_arg.error().message);
  const std::string folder = *folder_arg;
  auto is_folder = [folder] {
    std::error_code ec;
    return fs::is_directory(folder, ec);
  };
  if (!co_await run_blocking(std::move(is_folder))) {
    Json out = Json::object();
    out["servers"] = Json::array();
    out["checkedAt"] = nullptr;
    out["checking"] = false;
    out["problem"] = folder + " is not on this machine.";
    out["folder"] = folder;
    co_return json_answer(200, std::move(out));
  }

  auto found = co_await resolve_run_account_or_usual(request, deps);
  if (!found) co_return json_error_message_answer(found.error().status, found.error().code, found.error().message);
  McpAccountContext ctx = std::move(*found);
  std::optional<std::string> config_dir = run_config_dir(ctx.env);
  auto read_files = [config_dir, folder, data_dir = deps.data_dir] {
    FolderFiles out;
    out.config = read_folder_mcp_servers(config_dir, folder);
    out.browser = show_browser_settings(data_dir).settings.enabled;
    auto port = ostrinadb_port(connectors_folder(data_dir));
    if (port) out.ostrinadb_port = port->port;
    else out.ostrinadb_port_not_read = port.error().message;
    out.heap_top = HeapTopReturn::here();
    return out;
  };
  FolderFiles files = co_await run_blocking(std::move(read_files));

  // The host's own servers: its tools, its browser when sessions get one,
  // and each product connected in the request's space (none for a host
  // that runs without spaces).
  std::vector<std::string> host_names{"pcst"};
  if (files.browser) host_names.push_back("pcst_browser");
  const bool without_spaces = request.state && request.state->settings().without_spaces;
  if (without_spaces) files.ostrinadb_port = kDefaultOstrinadbPort;
  std::string space_id = ctx.team ? ctx.team->id : "personal";
  std::string space_label = without_spaces ? "this space" : ctx.team ? ctx.team->name : "Personal";
  std::vector<ConnectedProduct> connected;
  std::shared_ptr<ConnectorState> connectors = request.state ? request.state->connectors.get() : nullptr;
  static constexpr std::string_view kProducts[] = {kVellichordService, kOstrinadbService};
  for (std::string_view service : kProducts) {
    if (!connectors || without_spaces) break;
    Json status = co_await connector_status(*connectors, space_id, std::string(service));
    const Json& on = json_member_or_null(status, "connected");
    if (!(on.is_boolean() && on.get<bool>())) continue;
    std::string reserved = reserved_mcp_name_for_service(service).value_or("");
    host_names.push_back(reserved);
    connected.push_back(ConnectedProduct{std::string(service), reserved});
  }

  // The cache: one entry per account file and folder.
  std::string key = check_key_account(ctx) + folder;
  std::shared_ptr<McpFolderChecks> cache = deps.folder_checks;
  bool fresh = mcp_query_value(request.query, "fresh") == "1";
  bool wait = mcp_query_value(request.query, "wait") == "1";
  auto starting = std::make_shared<RunningFolderCheck>();
  std::shared_ptr<RunningFolderCheck> running = take_entry(*cache, key, fresh, now_ms(), starting);
  if (running == starting) {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, run_folder_check(cache, key, running, ctx, folder), boost::asio::detached);
  }
  if (wait && running) {
    auto done = [](bool d) { return d; };
    co_await running->done.wait_until(done, kFolderCheckWait);
  }
  auto listing = std::make_unique<FolderListing>();
  bool checking = false;
  {
    std::lock_guard lock(cache->mu);
    auto it = cache->entries.find(key);
    if (it != cache->entries.end()) {
      listing->result = it->second.result;
      listing->approved = it->second.approved;
      checking = it->second.running != nullptr;
    }
  }
  for (const std::string& name : host_names) {
    if (files.config.has(name)) {
      listing->entries.shadowed.insert(name);
      continue;
    }
    if (listing->entries.listed.insert(name).second)
      listing->own.push_back(folder_entry(name, "connected", "dynamic", "pelorcast", Json()));
  }
  Json tail = Json::object();
  tail["checkedAt"] = listing->result ? Json(listing->result->at) : Json();
  tail["checking"] = checking;
  tail["problem"] = listing->result && listing->result->problem ? Json(*listing->result->problem) : Json();
  tail["problems"] = Json::array();
  for (const std::string& problem : files.config.problems) tail["problems"].push_back(problem);
  if (files.ostrinadb_port_not_read && !without_spaces) tail["problems"].push_back(*files.ostrinadb_port_not_read);
  tail["folder"] = folder;
  tail["account"] = Json{{"id", ctx.account_id}, {"label", ctx.label}};
  listing->files = std::move(files);
  listing->connected = std::move(connected);
  listing->space_label = std::move(space_label);
  // The list is made an entry at a time as the reader takes it: a folder
  // of many servers costs the trees of its files, never an answer's tree
  // of every entry beside them.
  Answer a;
  a.body = nullptr;
  a.pieces = json_with_items_pieces(Json::object(), "servers", FolderEntryWriter(std::move(listing)), tail);
  co_return a;
}

Task<Answer> answer_mcp_folder_route(const ApiRequest& request, const McpRouteDeps& deps) {
  co_return co_await list_folder_mcp_servers(request, deps);
}

}  // namespace ax
