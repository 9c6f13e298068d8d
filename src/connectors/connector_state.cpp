/*
 * Builds the connectors' shared state at start-up and holds the operations on it: finding or
 * making clients, tracking connect flows, and probing OstrinaDB. Start-up reads the environment
 * and carries the older file over before the state exists. Flow functions take an entry out of the
 * map under its lock and abort its tasks after releasing it. Hooks and finders are likewise copied
 * out under their lock and called without it, so a callback may use the state again.
 */
#include "connectors/connector_state.hpp"

#include <re2/re2.h>

#include "common/digest.hpp"
#include "common/env.hpp"
#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/json_fields.hpp"
#include "common/log.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "connectors/connector_products.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

// Removes the whole run of slashes, so "a//" becomes "a", and text made only of slashes becomes
// empty.
std::string trim_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Reads state.resource from a connection file. A file that is absent, not an object or lacks that
// string gives nullopt, which connector_client_for takes as the file naming no resource.
std::optional<std::string> file_resource(const fs::path& file) {
  auto doc = read_json_object_file(file);
  if (!doc) return std::nullopt;
  const Json* state = json_member(*doc, "state");
  if (state == nullptr || !state->is_object()) return std::nullopt;
  const Json* resource = json_member(*state, "resource");
  if (resource == nullptr || !resource->is_string()) return std::nullopt;
  return resource->get<std::string>();
}

// Either task may be unset. Callers run this on a flow already moved out of the map and with
// flows_mu released.
void abort_flow(PendingFlow& flow) {
  if (flow.listener) flow.listener->abort();
  if (flow.timer) flow.timer->abort();
}

// Whether `file` holds JSON; a file whose read did not finish is an error.
Result<bool> readable_json(const fs::path& file) {
  auto text = read_file(file);
  // Other read failures, such as a missing file, are not errors here: they give false, which lets
  // carry_older_layout write the file.
  if (!text && read_did_not_finish(file, text.error())) return std::unexpected(text.error());
  return text && parse_lenient(*text);
}

Status write_json(const fs::path& file, const Json& doc) {
  if (auto made = make_private_dirs(file.parent_path()); !made) return made;
  return write_file_atomically(file, doc.dump(2) + "\n");
}

// The single-file layout of earlier versions, carried over once: the old
// file goes only once everything it held is in the new files, so a write
// that fails leaves it for the next start to carry over again.
void carry_older_layout(const fs::path& data_dir, const fs::path& connectors_dir) {
  const fs::path old = data_dir / "client" / "connector.json";
  // An old file that is missing, unreadable or not JSON ends the carry-over here and stays
  // untouched.
  auto text = read_file(old);
  if (!text) return;
  auto parsed = parse_lenient(*text);
  if (!parsed) return;
  const Json& doc = *parsed;
  Status carried;
  auto carry = [&carried](const fs::path& file, const Json& out) {
    // Only the first failure is kept, but later files are still tried. One failure anywhere is
    // enough to keep the old file.
    if (auto written = write_json(file, out); !written && carried) carried = std::move(written);
  };
  // Whether `file` is to be carried into: a file there that could not be
  // read is left as it is, and so is the old one.
  auto missing_or_damaged = [&carried](const fs::path& file) {
    auto readable = readable_json(file);
    if (!readable && carried) carried = std::unexpected(readable.error());
    return readable && !*readable;
  };
  if (const Json* clients = json_member(doc, "clients"); clients != nullptr && clients->is_object() && !clients->empty()) {
    // A new file that already holds JSON is never overwritten. If an earlier start wrote
    // clients.json but failed on the state file, this start skips the first, writes the second and
    // can then remove the old file.
    if (missing_or_damaged(connectors_dir / "clients.json")) {
      Json out = Json::object();
      out["clients"] = *clients;
      carry(connectors_dir / "clients.json", out);
    }
  }
  // A carried state keeps its tokens as they were; the next save seals them.
  if (const Json* state = json_member(doc, "state"); state != nullptr && state->is_object()) {
    if (missing_or_damaged(connectors_dir / "personal.vellichord.json")) {
      Json out = Json::object();
      out["space"] = "personal";
      out["product"] = "vellichord";
      out["legacy"] = true;
      Json state_carried = *state;
      // The access token and its expiry are dropped together; the other members of the state go
      // over unchanged, with "legacy" set beside them.
      state_carried.erase("accessToken");
      state_carried.erase("expiresAt");
      state_carried["legacy"] = true;
      out["state"] = std::move(state_carried);
      carry(connectors_dir / "personal.vellichord.json", out);
    }
  }
  if (!carried) {
    log_line("client/connector.json is kept for the next start: " + carried.error().message);
    return;
  }
  (void)remove_below(old);
}

}  // namespace

std::shared_ptr<ConnectorState> load_connector_oauth_settings(const fs::path& data_dir, boost::asio::any_io_executor ex) {
  ConnectorSettings s;
  // Any other value leaves the registration unset rather than failing the start.
  if (auto mode = read_env_nonempty("PELORCAST_OAUTH_CLIENT"); mode && (*mode == "dcr" || *mode == "cimd"))
    s.registration = *mode;
  s.site = trim_trailing_slashes(read_env_nonempty("PELORCAST_OAUTH_SITE").value_or(maker_site_url()));
  s.cimd = read_env_nonempty("PELORCAST_OAUTH_CIMD");
  s.connectors_dir = data_dir / "connectors";
  s.token_keys = make_host_key_stores(data_dir).connections;
  if (auto ms = read_env_nonempty("VQ_CONNECT_FLOW_MS")) {
    // Zero, a negative number or text that does not parse keeps the default limit of 600000 ms,
    // which is ten minutes.
    if (auto n = parse_decimal<std::uint32_t>(*ms); n && *n > 0) s.flow_limit = std::chrono::milliseconds(*n);
  }
  // Runs before the state is handed out, so the first client made from it already finds the
  // carried files.
  carry_older_layout(data_dir, s.connectors_dir);
  return std::make_shared<ConnectorState>(std::move(s), std::move(ex));
}

// The pattern admits no slash or dot, so an id holding one is hashed and the space key stays a
// single file name part. "team_1" with service "vellichord" gives team_1.vellichord.json; "a/b"
// gives a name of "h" and 24 hex digits before the service.
fs::path connection_file_path(const fs::path& connectors_dir, std::string_view space, std::string_view service) {
  static const RE2 plain("^[A-Za-z0-9_-]{1,64}$");
  std::string key = RE2::FullMatch(space, plain) ? std::string(space) : "h" + sha256_hex(space).substr(0, 24);
  return connectors_dir / (key + "." + std::string(service) + ".json");
}

// Only builds the client; registering it is the caller's task. connector_client_for calls this
// while holding clients_mu, so it must not take that lock: std::mutex cannot be locked twice by
// one thread.
std::shared_ptr<ConnectorClient> make_connector_client(const ConnectorState& state, std::string space,
                                                       std::string service, std::string resource, fs::path file) {
  const ConnectorSettings& s = state.settings();
  return std::make_shared<ConnectorClient>(ConnectorClientConfig{trim_trailing_slashes(s.site), std::move(resource),
                                                                 std::move(space), std::move(service), std::move(file),
                                                                 s.connectors_dir / "clients.json", s.registration,
                                                                 s.cimd, s.token_keys});
}

void register_connector_client(ConnectorState& state, std::shared_ptr<ConnectorClient> client) {
  // The key is taken before the pointer is moved away, and must have the same "space.service" form
  // that connector_client_for looks up.
  const std::string key = client->space() + "." + client->service();
  std::lock_guard lock(state.clients_mu);
  state.clients[key] = std::move(client);
}

// Settles which resource counts, then reuses or replaces the registered client. With a client
// registered on A, a file naming B gives a new client on B; a silent file and a given C give one
// on C; with neither, the client on A is kept.
Task<std::shared_ptr<ConnectorClient>> connector_client_for(ConnectorState& state, std::string space,
                                                            std::string service, std::optional<std::string> resource) {
  const std::string key = space + "." + service;
  const fs::path file = connection_file_path(state.settings().connectors_dir, space, service);
  auto read = [file] { return file_resource(file); };
  // The file is read before clients_mu is taken, because a coroutine may resume on another thread
  // and a std::mutex must be unlocked by the thread that locked it. Nothing below this line waits.
  std::optional<std::string> from_file = co_await run_blocking(std::move(read));
  // Lookup and insertion share this lock, so of two calls that start together the second finds the
  // client the first one made.
  std::lock_guard lock(state.clients_mu);
  auto it = state.clients.find(key);
  std::optional<std::string> chosen;
  if (it != state.clients.end()) {
    if (from_file) {
      if (*from_file == it->second->resource()) co_return it->second;
      chosen = from_file;
    } else if (resource && *resource != it->second->resource()) {
      chosen = resource;
    } else {
      co_return it->second;
    }
  } else if (from_file) {
    chosen = from_file;
  } else if (resource) {
    chosen = resource;
  } else {
    co_return nullptr;
  }
  auto client = make_connector_client(state, space, service, *chosen, file);
  // Callers that already hold the replaced client keep it alive through their shared_ptr; later
  // lookups get the new one.
  state.clients[key] = client;
  co_return client;
}

Task<Json> connector_status(ConnectorState& state, std::string space, std::string service) {
  auto client = co_await connector_client_for(state, std::move(space), std::move(service));
  if (!client) {
    Json out = Json::object();
    out["connected"] = false;
    co_return out;
  }
  co_return co_await connector_client_status(*client);
}

std::uint64_t next_flow_id(ConnectorState& state) {
  std::lock_guard lock(state.flows_mu);
  // Counts up before returning, so the first id is 1 and differs from the 0 that a PendingFlow
  // starts with.
  return ++state.flow_counter;
}

void put_pending_flow(ConnectorState& state, const std::string& key, PendingFlow flow) {
  std::optional<PendingFlow> replaced;
  {
    std::lock_guard lock(state.flows_mu);
    auto it = state.flows.find(key);
    // The old flow is moved out before the slot is overwritten; otherwise its task handles would
    // be lost with nothing left to abort them through.
    if (it != state.flows.end()) replaced = std::move(it->second);
    state.flows[key] = std::move(flow);
  }
  if (replaced) abort_flow(*replaced);
}

void cancel_pending_flow(ConnectorState& state, const std::string& key) {
  std::optional<PendingFlow> removed;
  {
    std::lock_guard lock(state.flows_mu);
    auto it = state.flows.find(key);
    if (it == state.flows.end()) return;
    removed = std::move(it->second);
    state.flows.erase(it);
  }
  abort_flow(*removed);
}

// Keys are copied first because cancel_pending_flow takes flows_mu itself and erases from the map,
// which would deadlock or break the loop. A flow added after the copy is not cancelled, and one
// that has gone meanwhile is passed over.
void cancel_all_pending_flows(ConnectorState& state) {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(state.flows_mu);
    for (const auto& entry : state.flows) keys.push_back(entry.first);
  }
  for (const std::string& key : keys) cancel_pending_flow(state, key);
}

void cancel_space_flow(ConnectorState& state, std::string_view space, std::string_view service) {
  cancel_pending_flow(state, std::string(space) + "." + std::string(service));
}

void finish_pending_flow(ConnectorState& state, const std::string& key, std::uint64_t flow_id) {
  std::optional<PendingFlow> removed;
  {
    std::lock_guard lock(state.flows_mu);
    auto it = state.flows.find(key);
    // The id guards against a late finish: if flow 5 was replaced by flow 6 under the same key,
    // finishing 5 leaves 6 running.
    if (it == state.flows.end() || it->second.flow_id != flow_id) return;
    removed = std::move(it->second);
    state.flows.erase(it);
  }
  abort_flow(*removed);
}

// The pending flow goes first and its lock is released before agent_mu is taken, so the two are
// never held together. The agent slot is cleared only if it still belongs to this host.
void cancel_agent_flow(ConnectorState& state, const std::string& host) {
  cancel_pending_flow(state, "for:" + host);
  std::lock_guard lock(state.agent_mu);
  if (state.agent && state.agent->host == host) state.agent.reset();
}

void set_agent_flow(ConnectorState& state, AgentFlow flow) {
  std::optional<std::string> other;
  {
    std::lock_guard lock(state.agent_mu);
    // Only another host's pending flow is cancelled. A new flow for the same host replaces the
    // slot and leaves the entry under "for:" + host alone, since that may already be the new
    // flow's.
    if (state.agent && state.agent->host != flow.host) other = state.agent->host;
    state.agent = std::move(flow);
  }
  if (other) cancel_pending_flow(state, "for:" + *other);
}

Json agent_flow_json(ConnectorState& state) {
  std::lock_guard lock(state.agent_mu);
  // JSON null stands for no agent flow, and an empty host counts as none.
  if (!state.agent || state.agent->host.empty()) return nullptr;
  const AgentFlow& a = *state.agent;
  Json out = Json::object();
  out["host"] = a.host;
  out["space"] = a.space;
  out["product"] = a.product;
  out["url"] = a.url ? Json(*a.url) : Json(nullptr);
  out["waiting"] = a.waiting;
  out["done"] = a.done;
  out["error"] = a.error ? Json(*a.error) : Json(nullptr);
  return out;
}

void remember_space_name(ConnectorState& state, const std::string& space, std::string_view name) {
  // An empty name keeps the one remembered before instead of blanking it.
  if (name.empty()) return;
  std::lock_guard lock(state.names_mu);
  state.space_names[space] = std::string(cut_chars(name, 80));
}

std::string space_display_name(ConnectorState& state, const std::string& space) {
  // The personal space has a fixed name, whatever was remembered for it; other spaces without a
  // name get the general wording.
  if (space == "personal") return "Personal";
  std::lock_guard lock(state.names_mu);
  auto it = state.space_names.find(space);
  return it != state.space_names.end() ? it->second : "this team";
}

void set_connection_change_hook(ConnectorState& state, ConnectionChangeHook hook) {
  std::lock_guard lock(state.hooks_mu);
  state.change_hook = std::make_shared<const ConnectionChangeHook>(std::move(hook));
}

void set_host_link(ConnectorState& state, HostLinkRequest link, HostLinkFinder finder) {
  std::lock_guard lock(state.hooks_mu);
  state.link = std::make_shared<const HostLinkRequest>(std::move(link));
  state.link_finder = std::make_shared<const HostLinkFinder>(std::move(finder));
}

// The local shared_ptr keeps the finder alive across the wait, even if set_host_link replaces it
// meanwhile. A finder counts only while a link is set too.
Task<bool> host_is_reachable(ConnectorState& state, std::string host) {
  std::shared_ptr<const HostLinkFinder> finder;
  {
    std::lock_guard lock(state.hooks_mu);
    if (state.link) finder = state.link_finder;
  }
  if (!finder || !*finder) co_return false;
  co_return co_await (*finder)(std::move(host));
}

std::shared_ptr<const HostLinkRequest> host_link(ConnectorState& state) {
  std::lock_guard lock(state.hooks_mu);
  return state.link;
}

void notify_connection_changed(ConnectorState& state, const std::string& space, const std::string& service) {
  std::shared_ptr<const ConnectionChangeHook> hook;
  {
    std::lock_guard lock(state.hooks_mu);
    hook = state.change_hook;
  }
  // Called with hooks_mu released, so a hook that sets another hook does not deadlock. An empty
  // std::function is skipped because calling it would throw.
  if (hook && *hook) (*hook)(space, service);
}

Task<void> end_lumenpost_connection(ConnectorState& state, std::string space, std::string reason) {
  auto client = co_await connector_client_for(state, space, std::string(kLumenpostService));
  if (client) co_await sign_out_connector_client(*client, std::move(reason));
  notify_connection_changed(state, space, std::string(kLumenpostService));
}

// Any HTTP answer counts as running, whatever its status, and a failed fetch as not running. A 404
// thus gives running true and spaces false; a 401 gives both true.
Task<Json> probe_ostrinadb(std::uint16_t port) {
  HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp/personal";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = "{}";
  request.timeout = std::chrono::seconds(3);
  request.connect_timeout = kProbeConnectLimit;
  auto answer = co_await build_http_client()->fetch(std::move(request));
  Json out = Json::object();
  out["port"] = port;
  out["running"] = answer.has_value();
  out["spaces"] = answer.has_value() && answer->status == 401;
  co_return out;
}

namespace {

constexpr std::chrono::milliseconds kOstrinadbProbeHolds{10000};

Task<ProbeFound> ostrinadb_probe(std::uint16_t port) {
  Json found = co_await probe_ostrinadb(port);
  co_return ProbeFound{std::move(found), kOstrinadbProbeHolds};
}

ProbeRun ostrinadb_probe_run(std::uint16_t port) {
  // The port is captured by value, so the returned function can still run after this call has
  // ended.
  return [port] { return ostrinadb_probe(port); };
}

std::string ostrinadb_probe_target(std::uint16_t port) { return "ostrinadb:" + std::to_string(port); }

}  // namespace

ProbeLook look_ostrinadb(ConnectorState& state, std::uint16_t port) {
  // The target name includes the port, so ports 7466 and 8000 are looked up as separate probes.
  return state.probes.look(state.executor(), ostrinadb_probe_target(port), ostrinadb_probe_run(port));
}

Task<Json> probe_ostrinadb_now(ConnectorState& state, std::uint16_t port) {
  Json found = co_await state.probes.found(state.executor(), ostrinadb_probe_target(port), ostrinadb_probe_run(port),
                                           true);
  // A result that is no object is replaced by a "not running" answer, so callers can read the
  // three members in every case.
  if (!found.is_object()) found = Json{{"port", port}, {"running", false}, {"spaces", false}};
  co_return found;
}

}  // namespace ax
