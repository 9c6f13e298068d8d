/*
 * Connects products to spaces and hands their tokens to sessions. A connect starts a listener on
 * this computer, opens the browser at the authorization URL and gets the answer in
 * answer_flow_listener, which trades the code and then adopts the grant here or sends it to the
 * computer the flow runs for. adopt_connection_grant tries a grant under a temporary file name and
 * moves it into the space's place once it has proved usable. Each flow has a key and a number, and
 * the timer and the listener name both when they end it, since a newer flow may stand under the
 * same key. Listener and timer hold the ConnectorState weakly.
 */
#include "connectors/product_connect.hpp"

#include <limits>
#include <system_error>

#include "common/answer_page.hpp"
#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/host_name.hpp"
#include "common/http_client.hpp"
#include "common/json_fields.hpp"
#include "common/not_saved.hpp"
#include "common/opener.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "connectors/connector_products.hpp"
#include "connectors/connector_settings.hpp"
#include "connectors/handed_connector.hpp"
#include "models/space_team.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// An answer holds 10 minutes, silence 1 minute.
constexpr std::chrono::milliseconds kPerSpaceAnswerHolds{600000};
constexpr std::chrono::milliseconds kFailedProbeHolds{60000};

// Whether the design service serves per-space addresses: 401 at its
// personal one.
Task<ProbeFound> vellichord_probe(std::string base) {
  HttpRequest request;
  request.method = "POST";
  request.url = base + "/personal";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = "{}";
  request.timeout = 8s;
  request.connect_timeout = kProbeConnectLimit;
  auto answer = co_await build_http_client()->fetch(std::move(request));
  ProbeFound found;
  found.value = Json{{"perSpace", answer && answer->status == 401}};
  // A 404 is an answer too, so its `perSpace` of false holds for the full ten minutes; the short
  // time is for a request that got no answer.
  found.fresh = answer ? kPerSpaceAnswerHolds : kFailedProbeHolds;
  co_return found;
}

// Gives a function, not a running task, so the cache decides whether a request is sent.
// vellichord_probe takes the address by value, which keeps it in the coroutine when the lambda is
// gone.
ProbeRun vellichord_probe_run(std::string base) {
  return [base] { return vellichord_probe(base); };
}

// The address is part of the cache key, so another base address gets an answer of its own.
std::string vellichord_probe_target(const std::string& base) { return "vellichord:" + base; }

// The object test comes first because Json::value throws on other types. An object without the
// member counts as no.
bool serves_spaces(const Json& found) { return found.is_object() && found.value("perSpace", false) == true; }

// Waits for the probe when nothing usable is known yet; vellichord_listed_url is the variant that
// doesn't wait.
Task<bool> vellichord_serves_spaces(ConnectorState& state) {
  const std::string base = vellichord_mcp_base();
  Json found = co_await state.probes.found(state.executor(), vellichord_probe_target(base), vellichord_probe_run(base));
  co_return serves_spaces(found);
}

bool is_product(std::string_view product) {
  return product == kVellichordService || product == kOstrinadbService || product == kLumenpostService;
}

std::string trim_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// Asked for at each use instead of being kept, so a port changed in the settings is noticed. The
// job gets a copy of the folder and doesn't touch `state` from the blocking call.
Task<Result<std::uint16_t>> current_ostrinadb_port(const ConnectorState& state) {
  auto job = [dir = state.settings().connectors_dir]() -> Result<std::uint16_t> {
    auto found = ostrinadb_port(dir);
    if (!found) return std::unexpected(found.error());
    return found->port;
  };
  co_return co_await run_blocking(std::move(job));
}

// `expiresAt` is a point in time, not a life as in a token answer. Without a number the token
// counts for five minutes from now, NaN gives 0, which is long past, and from 2^63 on the greatest
// value stands in, since that cast would be undefined.
std::int64_t expiry_of(const Json& grant) {
  const Json* value = json_member(grant, "expiresAt");
  if (value == nullptr || !value->is_number()) return now_ms() + 300000;
  const double ms = value->get<double>();
  if (std::isnan(ms)) return 0;
  if (ms >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(ms);
}

// A missing member and a null one come out alike, so a record built with it has the key in both
// cases.
Json member_or_null(const Json& grant, std::string_view key) {
  const Json* value = json_member(grant, key);
  return value != nullptr ? *value : Json(nullptr);
}

// A failed removal is ignored: the callers are already returning an error of their own.
void remove_file(const fs::path& file) { (void)remove_below(file); }

// What a connect flow's listener knows of its flow.
struct ConnectFlow {
  // "<space>.<product>" for a connection of this computer, "for:" and the host for another's. One
  // flow runs per key: start_connect_flow cancels the one before.
  std::string key;
  // Tells this flow from a later one under the same key; start_connect_flow sets it.
  std::uint64_t flow_id = 0;
  std::string space;
  std::string product;
  std::string resource;
  std::shared_ptr<ConnectorClient> client;  // holds the pending authorization
  std::optional<std::string> host;          // the computer the grant is handed to
};

// `done` is false for a request that leaves the flow waiting and true once its outcome is settled.
CallbackAnswer page(std::uint16_t status, std::string_view title, std::string_view text, bool done) {
  return CallbackAnswer{answer_page_html(title, text), status, done};
}

// The flow connects the product for this computer: the grant adopted here.
Task<CallbackAnswer> answer_connect_callback(std::shared_ptr<ConnectorState> state, ConnectFlow flow,
                                             Result<Json> grant) {
  // A placeholder, as a Result<Json> has to hold something; both branches below replace it.
  Result<Json> adopted = std::unexpected(Error{"oauth", ""});
  if (grant) adopted = co_await adopt_connection_grant(*state, flow.space, flow.product, std::move(*grant));
  else adopted = std::unexpected(grant.error());
  if (!adopted) {
    // The failure is noted on the space's own client, not on flow.client, which serves this flow
    // alone. So the reason can still be shown after the tab is closed.
    if (auto client = co_await connector_client_for(*state, flow.space, flow.product, flow.resource)) {
      auto lock = client->lock();
      client->state().error = adopted.error().message;
    }
    co_return page(400, "Not connected", adopted.error().message, true);
  }
  const std::string space_name = space_display_name(*state, flow.space);
  if (flow.product == kLumenpostService)
    co_return page(200, "LumenPost is connected",
                   "Sessions in " + space_name + " can now be woken when something happens. You can close this tab.",
                   true);
  const std::string product = product_display_name(flow.product);
  co_return page(200, product + " is connected",
                 "Sessions in " + space_name + " can now use " + product + " — this space's only. You can close this tab.",
                 true);
}

// There is one agent slot for all hosts. Number and host both have to match, or a flow that
// finishes late would write its outcome over a newer one's. No error means done.
void record_agent_outcome(ConnectorState& state, const ConnectFlow& flow, std::optional<std::string> error) {
  std::lock_guard lock(state.agent_mu);
  if (!state.agent || state.agent->flow_id != flow.flow_id || !flow.host || state.agent->host != *flow.host) return;
  state.agent->waiting = false;
  state.agent->done = !error.has_value();
  state.agent->error = std::move(error);
}

// The flow runs for another computer: the grant handed to it over the
// paired link, nothing kept here.
Task<CallbackAnswer> render_oauth_callback_page(std::shared_ptr<ConnectorState> state, ConnectFlow flow,
                                                Result<Json> grant) {
  // Each way to fail leaves its sentence here, so the recorded outcome and the page at the end say
  // the same.
  std::optional<std::string> failure;
  if (!grant) {
    failure = grant.error().message;
  } else {
    (*grant)["connectedFrom"] = device_host_name();
    Json body = Json::object();
    body["grant"] = std::move(*grant);
    // Two tests, because what host_link returns can be empty and so can the function inside it.
    auto link = host_link(*state);
    if (!link || !*link) {
      failure = "That computer can't be reached from here.";
    } else {
      // The space becomes one path segment and is encoded for that. The product passed is_product
      // when the flow was made, so it is one of three plain names.
      const std::string path = "/api/connectors/" + percent_encode_component(flow.space) + "/" + flow.product;
      auto answer = co_await (*link)(flow.host.value_or(""), "PUT", path, dump_compact(body));
      if (!answer) {
        failure = answer.error().message;
      } else if (answer->status != 200) {
        // The other computer's own `message` is shown when it is text; a body that doesn't parse,
        // or isn't an object, gives the general sentence.
        const Json refusal = parse_lenient(answer->body).value_or(Json());
        const Json* message = refusal.is_object() ? json_member(refusal, "message") : nullptr;
        failure = message != nullptr && message->is_string() ? message->get<std::string>()
                                                             : std::string("That computer didn't take the connection.");
      }
    }
  }
  // Recorded before the page is made, so whoever asks for the flow's status once the page shows
  // finds it settled.
  record_agent_outcome(*state, flow, failure);
  if (failure) co_return page(400, "Not connected", *failure, true);
  co_return page(200, product_display_name(flow.product) + " is connected",
                 "That computer holds the connection now. You can close this tab.", true);
}

// A request on a flow's listener: another path, or a callback without the
// flow's `state` (any page on this computer can send one), leaves the flow
// waiting; the flow's own callback trades its code and finishes the flow
// either way.
Task<CallbackAnswer> answer_flow_listener(std::weak_ptr<ConnectorState> weak, ConnectFlow flow,
                                          CallbackRequest request) {
  if (request.path != "/oauth/callback")
    co_return page(404, "Not found", "This address only finishes connecting Pelorcast.", false);
  // The handler may outlive the host's state. With the state gone nothing could finish the flow,
  // so this page ends it.
  auto state = weak.lock();
  if (!state) co_return page(502, "Not connected", "Pelorcast stopped.", true);
  if (!answers_pending_authorization(*flow.client, request.query))
    co_return page(400, "Not connected", kForeignAnswerSentence, false);
  Result<Json> grant = co_await exchange_oauth_code(*flow.client, std::move(request.query));
  // The pending values are spent by now, so a second try with this flow is impossible: both ways
  // end it, on failure too.
  if (flow.host) co_return co_await render_oauth_callback_page(std::move(state), std::move(flow), std::move(grant));
  co_return co_await answer_connect_callback(std::move(state), std::move(flow), std::move(grant));
}

// Takes the state only after the sleep, so a waiting timer doesn't keep a stopped host's state
// alive. The number says which flow the time ran out for.
Task<void> expire_pending_flow(std::weak_ptr<ConnectorState> weak, std::string key, std::uint64_t flow_id,
                               std::chrono::milliseconds limit) {
  co_await sleep_for(limit);
  if (auto state = weak.lock()) finish_pending_flow(*state, key, flow_id);
}

// Steps 4-10 of a connect: the flow's listener and timer, the authorization
// URL with the flow's number, or the failure's sentence.
Task<Result<std::pair<std::string, std::uint64_t>>> start_connect_flow(ConnectorState& state, ConnectFlow flow, std::string computer) {
  // Cancelled before this flow takes the key, so the listener and timer of an earlier try don't
  // stay behind it.
  cancel_pending_flow(state, flow.key);
  // The client gets a file name of its own, so a sign-in under way has nothing to do with the
  // space's stored connection until the grant is adopted.
  const fs::path pending_file = state.settings().connectors_dir / ("pending-" + random_hex(6) + ".json");
  flow.client = make_connector_client(state, flow.space, flow.product, flow.resource, pending_file);
  flow.flow_id = next_flow_id(state);
  std::weak_ptr<ConnectorState> weak = state.weak_from_this();
  // Copies `flow`, so its client and number have to be set before this line. The client is shared,
  // not copied: the pending values that discovery stores below are the ones the handler compares
  // with.
  CallbackHandler handler = [weak, flow](CallbackRequest request) {
    return answer_flow_listener(weak, flow, std::move(request));
  };
  const std::string key = flow.key;
  const std::uint64_t id = flow.flow_id;
  auto server = start_callback_server(state.executor(), std::move(handler), [weak, key, id] {
    if (auto s = weak.lock()) finish_pending_flow(*s, key, id);
  });
  if (!server) co_return std::unexpected(Error{"connector", server.error().message});
  auto timer = spawn_task(state.executor(), expire_pending_flow(weak, key, id, state.settings().flow_limit));
  // Entered before the requests below, so that a cancel during them finds the listener and the
  // timer. The URL isn't known yet and is filled in at the end.
  put_pending_flow(state, key, PendingFlow{id, std::nullopt, server->task, timer});
  // The port is known only once the listener runs, so discovery has to come after it. The path is
  // the one answer_flow_listener accepts.
  const std::string redirect = "http://127.0.0.1:" + std::to_string(server->port) + "/oauth/callback";
  auto started = co_await discover_and_register_oauth_client(*flow.client, redirect, std::move(computer));
  if (!started) {
    // Listener and timer are already running at this point, so returning the error alone would
    // leave them behind.
    cancel_pending_flow(state, key);
    co_return std::unexpected(Error{"connector", started.error().message});
  }
  {
    std::lock_guard lock(state.flows_mu);
    // The flow may have been cancelled or replaced while the requests ran, hence the lookup and
    // the test of the number: a newer flow doesn't get this URL.
    auto it = state.flows.find(key);
    if (it != state.flows.end() && it->second.flow_id == id) it->second.auth_url = started->url;
  }
  co_return std::pair{started->url, id};
}

}  // namespace

// Only the OstrinaDB branch can fail, when its port can't be read. A name that is neither of the
// first two is treated as Vellichord, so callers check the product before.
Task<Result<std::string>> connector_mcp_url(ConnectorState& state, std::string space, std::string product) {
  std::string url;
  if (product == kOstrinadbService) {
    auto port = co_await current_ostrinadb_port(state);
    if (!port) co_return std::unexpected(port.error());
    url = ostrinadb_mcp_url(*port, space);
  } else if (product == kLumenpostService) {
    url = lumenpost_mcp_url(space);
  } else {
    const bool per_space = co_await vellichord_serves_spaces(state);
    // With per-space addresses each space has its own; without them all spaces share the base
    // address, and the token's team claim alone keeps them apart.
    url = per_space ? vellichord_mcp_url(space) : vellichord_mcp_base();
  }
  co_return url;
}

// For lists that can't wait: `url` is set when the cache already holds an answer and left as it
// was made otherwise, with `look` telling the caller how things stand.
ListedAddress vellichord_listed_url(ConnectorState& state, const std::string& space) {
  const std::string base = vellichord_mcp_base();
  ListedAddress out;
  out.look = state.probes.look(state.executor(), vellichord_probe_target(base), vellichord_probe_run(base));
  if (out.look.found) out.url = serves_spaces(*out.look.found) ? vellichord_mcp_url(space) : base;
  return out;
}

// Checks the grant, proves it under a temporary file name, revokes the one it replaces and moves
// the file into place. A grant refused during the checks leaves the space's existing connection
// untouched. Errors carry the sentence for a person, most with the code "bad_grant".
Task<Result<Json>> adopt_connection_grant(ConnectorState& state, std::string space, std::string product, Json grant) {
  auto refuse = [](std::string sentence) { return std::unexpected(Error{"bad_grant", std::move(sentence)}); };
  if (!is_product(product)) co_return refuse("Vellichord, OstrinaDB or LumenPost.");
  // Something that isn't an object goes on as an empty one and is turned down by the address test
  // below.
  if (!grant.is_object()) grant = Json::object();
  const std::string resource = json_string_field(grant, "resource");
  bool known = false;
  // Both the shared and the space's address are taken, so the answer doesn't depend on what the
  // service's probe says at this moment.
  if (product == kVellichordService) known = resource == vellichord_mcp_base() || resource == vellichord_mcp_url(space);
  else if (product == kOstrinadbService) {
    // The port counts as part of the address: a grant made for port 5001 is refused while the
    // settings say 5002.
    auto port = co_await current_ostrinadb_port(state);
    if (!port)
      co_return std::unexpected(
          Error{"not_read", not_read_sentence("The connection could not be taken", port.error())});
    known = resource == ostrinadb_mcp_url(*port, space);
  }
  else known = resource == lumenpost_mcp_url(space);
  if (!known || !is_usable_resource_url(Json(resource)))
    co_return refuse("That connection is for another address than " + product_display_name(product) + "'s in " +
                     space_display_name(state, space) + ".");
  const fs::path dir = state.settings().connectors_dir;
  const fs::path file = connection_file_path(dir, space, product);
  // In the connectors folder, so the rename at the end can replace the old file in one step. The
  // random part keeps two adoptions at once apart.
  const fs::path temp = dir / ("adopt-" + random_hex(6) + ".json");
  auto dirs = [dir] { (void)make_private_dirs(dir); };
  co_await run_blocking(std::move(dirs));
  auto flow = make_connector_client(state, space, product, resource, temp);
  // The new client works with its own address, so that has to be the grant's; slashes at the end
  // don't count.
  if (trim_slashes(resource) != trim_slashes(flow->resource())) co_return refuse("That connection is for another address.");
  const std::string refresh = json_string_field(grant, "refreshToken");
  const std::string client_id = json_string_field(grant, "clientId");
  // Sizes are in bytes: 4 to 4096 for the refresh token, 1 to 500 for the client id. Tested before
  // the record is written.
  if (refresh.size() < 4 || refresh.size() > 4096 || client_id.empty() || client_id.size() > 500)
    co_return refuse("That connection can't be used.");
  // Built field by field, so other members of the grant don't reach the record, the access token
  // among them; that goes to the client's memory below.
  Json record = Json::object();
  record["site"] = flow->site();
  record["resource"] = resource;
  record["space"] = space;
  record["product"] = product;
  record["clientId"] = client_id;
  record["scope"] = json_string_field(grant, "scope");
  record["refreshToken"] = refresh;
  for (const char* key : {"email", "team", "teamName", "grantId"}) record[key] = member_or_null(grant, key);
  // A grant that says when it was made keeps that time; the present time is for one that doesn't.
  const Json* at = json_member(grant, "connectedAt");
  record["connectedAt"] = at != nullptr && at->is_string() ? *at : Json(format_ms_as_utc_datetime(now_ms()));
  if (const Json* from = json_member(grant, "connectedFrom"); from != nullptr && from->is_string())
    record["connectedFrom"] = std::string(cut_chars(from->get_ref<const std::string&>(), 80));

  // The lambda is a coroutine and its captures live in the lambda object, so `fail` has to outlast
  // the task; each use awaits it at once. It replaces the error's code and keeps the message. It
  // may run before the temporary file exists.
  auto fail = [temp](Error e) -> Task<Result<Json>> {
    auto job = [temp] { remove_file(temp); };
    co_await run_blocking(std::move(job));
    co_return std::unexpected(Error{"bad_grant", std::move(e.message)});
  };
  const Json* access = json_member(grant, "accessToken");
  // With an access token the binding can be read from its claims at once. Without one, the other
  // branch does a first refresh, which checks the binding itself and shows that the refresh token
  // works.
  if (access != nullptr && access->is_string()) {
    if (auto bound = check_token_binding(read_token_claims(access->get_ref<const std::string&>()), space, resource); !bound)
      co_return co_await fail(bound.error());
    if (Status saved = co_await save_connection_record(*flow, record); !saved) co_return co_await fail(saved.error());
    // Held to the end of this branch, which has no further co_await.
    auto lock = flow->lock();
    flow->state().tokens = ConnectorToken{access->get<std::string>(), flow->resource(), expiry_of(grant)};
    flow->state().error.reset();
  } else {
    // Saved first because connector_access_token takes the refresh token from the file.
    if (Status saved = co_await save_connection_record(*flow, record); !saved) co_return co_await fail(saved.error());
    AccessTokenOutcome first = co_await connector_access_token(*flow);
    if (auto* error = std::get_if<Error>(&first)) co_return co_await fail(*error);
    if (std::holds_alternative<NoGrant>(first)) {
      std::optional<std::string> reason;
      {
        auto lock = flow->lock();
        // NoGrant carries no text, so the reason is taken from the client's state, with a general
        // sentence when there is none.
        reason = flow->state().error;
      }
      co_return co_await fail(Error{"bad_grant", reason.value_or("That connection can't be used.")});
    }
  }
  auto existing = co_await connector_client_for(state, space, product);
  if (existing) {
    auto old = co_await read_connection_record(existing->config().connection_file, existing->config().token_keys);
    // The old grant is revoked only if its refresh token differs. Taking "r1" while "r1" is
    // already stored would otherwise end the very grant being adopted.
    if (old && member_or_null(*old, "refreshToken") != Json(refresh))
      co_await revoke_oauth_token(std::nullopt, *existing, json_string_field(*old, "refreshToken"),
                                  json_string_field(*old, "clientId"));
  }
  auto rename = [temp, file]() -> Status {
    std::error_code ec;
    // The error_code form reports a failure as a value instead of throwing out of the blocking
    // job; the temporary file is then removed.
    fs::rename(temp, file, ec);
    if (ec) {
      remove_file(temp);
      return std::unexpected(Error{"write_failed", "Could not store the connection: " + ec.message()});
    }
    return {};
  };
  if (Status moved = co_await run_blocking(std::move(rename)); !moved)
    co_return std::unexpected(Error{"bad_grant", moved.error().message});
  // `flow` still points at the temporary name, which is gone after the rename, so a new client on
  // the final file takes over.
  auto kept = make_connector_client(state, space, product, resource, file);
  {
    auto from = flow->lock();
    auto to = kept->lock();
    // Carried over so that the first use needs no refresh. The client is registered after this,
    // when it already holds its token.
    kept->state().tokens = flow->state().tokens;
  }
  // Registered before the notice goes out, so whoever reacts to it by asking for the client gets
  // the new one.
  register_connector_client(state, kept);
  notify_connection_changed(state, space, product);
  co_return co_await connector_client_status(*kept);
}

// A space without a client for the service gives the same NoGrant as a connection that ended.
Task<AccessTokenOutcome> product_access_token(ConnectorState& state, std::string space, std::string service) {
  auto client = co_await connector_client_for(state, std::move(space), std::move(service));
  if (!client) co_return NoGrant{};
  co_return co_await connector_access_token(*client);
}

// Gives the token, or {"ended": true} when the connection is over, or nothing. Nothing stands for
// an unknown server name, a product not connected and a refresh that failed this time.
Task<std::optional<Json>> connector_token_for_server(ConnectorState& state, std::string server, std::string space) {
  auto service = product_service_for_mcp_name(server);
  if (!service) co_return std::nullopt;
  // Asked first so that a product that isn't connected gives nothing; a NoGrant further down then
  // means the connection ended since.
  Json status = co_await connector_status(state, space, *service);
  if (status.value("connected", false) != true) co_return std::nullopt;
  AccessTokenOutcome outcome = co_await product_access_token(state, space, *service);
  if (auto* token = std::get_if<ConnectorToken>(&outcome)) {
    Json out = Json::object();
    out["resource"] = token->resource;
    out["accessToken"] = token->access_token;
    out["expiresAt"] = token->expires_at;
    co_return out;
  }
  if (std::holds_alternative<NoGrant>(outcome)) {
    Json out = Json::object();
    out["ended"] = true;
    co_return out;
  }
  co_return std::nullopt;
}

// Collects grants for the two products with a reserved server; LumenPost isn't among them. `local`
// says whether the session runs on this computer, which matters for OstrinaDB alone.
Task<SessionGrants> connector_session_grants(ConnectorState& state, std::string space, std::string space_name,
                                             bool local) {
  remember_space_name(state, space, space_name);
  SessionGrants out;
  for (const std::string_view service : {kVellichordService, kOstrinadbService}) {
    std::string product(service);
    AccessTokenOutcome outcome = co_await product_access_token(state, space, product);
    const auto* token = std::get_if<ConnectorToken>(&outcome);
    // A failed refresh and a missing connection are passed over alike, without a note, and the
    // session gets what remains.
    if (token == nullptr) continue;
    const std::string server = reserved_mcp_name_for_service(service).value_or(std::string(service));
    if (service == kOstrinadbService) {
      std::optional<std::string> note;
      if (!local) {
        note = "OstrinaDB runs on " + device_host_name() + ": sessions on other machines can't reach it.";
      } else {
        // The token belongs to the address it was made for. If that had port 5001 and the settings
        // now say 5002, the session gets the note instead of a grant it couldn't use.
        auto port = co_await current_ostrinadb_port(state);
        if (!port) note = not_read_sentence("OstrinaDB could not be handed to the session", port.error());
        else if (token->resource != ostrinadb_mcp_url(*port, space))
          note = "OstrinaDB moved to another port: connect it again in Settings.";
      }
      if (note) {
        out.notes.push_back(Json{{"name", server}, {"note", std::move(*note)}});
        continue;
      }
    }
    // Carries the access token with its expiry; the refresh token stays out of it.
    Json grant = Json::object();
    grant["server"] = server;
    grant["resource"] = token->resource;
    grant["accessToken"] = token->access_token;
    grant["expiresAt"] = token->expires_at;
    grant["space"] = space;
    grant["spaceName"] = space_display_name(state, space);
    out.grants.push_back(std::move(grant));
  }
  co_return out;
}

// OstrinaDB is looked at before the flow starts, so the browser doesn't open for a program that
// isn't running or can't bind a connection to a space.
Task<Answer> connect_product_here(ConnectorState& state, std::string space, std::string product,
                                  std::string computer) {
  if (product == kOstrinadbService) {
    auto found = co_await current_ostrinadb_port(state);
    if (!found) co_return not_read_answer("OstrinaDB could not be connected", found.error());
    const std::uint16_t port = *found;
    Json probe = co_await probe_ostrinadb_now(state, port);
    if (probe.value("running", false) != true)
      co_return json_error_message_answer(409, "connector",
                                          "OstrinaDB isn't running on this computer (looked on port " +
                                              std::to_string(port) + "). Open OstrinaDB, or set its port here.");
    if (probe.value("spaces", false) != true)
      co_return json_error_message_answer(
          409, "connector", "OstrinaDB on this computer doesn't take connections bound to a space yet: update OstrinaDB.");
  }
  ConnectFlow flow;
  auto resource = co_await connector_mcp_url(state, space, product);
  // The sentence can name OstrinaDB because no other product makes connector_mcp_url fail.
  if (!resource) co_return not_read_answer("OstrinaDB could not be connected", resource.error());
  flow.resource = std::move(*resource);
  // Put together before the two moves below, which take `space` and `product` away.
  flow.key = space + "." + product;
  flow.space = std::move(space);
  flow.product = std::move(product);
  auto started = co_await start_connect_flow(state, std::move(flow), std::move(computer));
  if (!started) co_return json_error_message_answer(409, "connector", started.error().message);
  // The outcome isn't looked at; the answer carries the URL as well, so the caller can offer it.
  open_in_browser(started->first);
  Json out = Json::object();
  out["url"] = started->first;
  co_return json_answer(200, std::move(out));
}

// Runs the sign-in in this computer's browser for a connection the other one will hold. The
// address comes from that computer and is tested for its form alone, since its ports and settings
// aren't known here.
Task<Answer> connect_product_for_host(ConnectorState& state, Json body) {
  const std::string host = json_string_field(body, "host");
  std::string space = std::string(trim_unicode(json_string_field(body, "space")));
  if (space.empty()) space = "personal";
  if (host.empty() || !is_space_id(space)) co_return json_error_answer(400, "bad_request");
  const std::string product = json_string_field(body, "product");
  const Json* resource = json_member(body, "resource");
  if (!is_product(product) || resource == nullptr || !is_usable_resource_url(*resource))
    co_return json_error_message_answer(409, "connector", "Vellichord, OstrinaDB or LumenPost.");
  // Nothing starts for a computer the grant could not be handed to.
  if (!co_await host_is_reachable(state, host))
    co_return json_error_message_answer(409, "connector", "That computer can't be reached from here.");
  ConnectFlow flow;
  // One flow per computer, whatever the space or product: a second request for the same host
  // cancels the first.
  flow.key = "for:" + host;
  flow.space = space;
  flow.product = product;
  flow.resource = resource->get<std::string>();
  flow.host = host;
  std::string install = std::string(trim_unicode(json_string_field(body, "install")));
  // The name ends up in the authorization URL as `ax_install`, so the host stands in when none is
  // given.
  if (install.empty()) install = host;
  auto started = co_await start_connect_flow(state, flow, std::move(install));
  if (!started) co_return json_error_message_answer(409, "connector", started.error().message);
  // Set once the flow has given its URL and number, and before the browser opens:
  // record_agent_outcome drops an outcome that finds no matching entry here.
  set_agent_flow(state, AgentFlow{host, space, product, started->first, true, false, std::nullopt, started->second});
  open_in_browser(started->first);
  Json out = Json::object();
  out["url"] = started->first;
  co_return json_answer(200, std::move(out));
}

// A sign-in still under way is cancelled first, or it could bring the connection back after its
// removal. The client is emptied before it leaves the map, so others still holding it find no
// token, and the notice comes when both are done.
Task<void> disconnect_product(ConnectorState& state, std::string space, std::string product) {
  cancel_space_flow(state, space, product);
  if (auto client = co_await connector_client_for(state, space, product)) co_await disconnect_connector_client(*client);
  {
    std::lock_guard lock(state.clients_mu);
    state.clients.erase(space + "." + product);
  }
  notify_connection_changed(state, space, product);
}

}  // namespace ax
