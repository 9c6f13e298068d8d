/*
 * Runs an OAuth connect in two halves that meet in the vault's flow store. The start checks the
 * request, discovers the authorization server, obtains a client and puts the flow in the store;
 * the finish finds that flow by the `state` the browser brings back, trades the code for tokens,
 * stores the connection and records the outcome on the flow. The flow has to be in the store
 * before the browser opens, because the answer can come at once. Name checks, the store and the
 * browser's opening go through run_blocking, to keep them off the coroutine's own path.
 */
#include "connections/oauth_connect.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <boost/asio/this_coro.hpp>
#include <re2/re2.h>

#include "common/answer_page.hpp"
#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "common/http_client.hpp"
#include "common/json_fields.hpp"
#include "common/numbers.hpp"
#include "common/opener.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "common/web_address.hpp"
#include "connections/access_tokens.hpp"
#include "connections/connection_catalog.hpp"
#include "connections/connection_store.hpp"
#include "connections/connection_view.hpp"
#include "connections/new_connection.hpp"
#include "connections/token_requests.hpp"

namespace ax {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kRegistrationTimeLimit{20};
constexpr std::chrono::seconds kWhoamiTimeLimit{8};
constexpr std::string_view kNoSuchFlow =
    "This answer doesn't belong to a connection Pelorcast started (or it ended). Start again.";

Error refuse(std::string sentence) { return Error{"connection", std::move(sentence)}; }
Error not_connected(std::string sentence) { return Error{"not_connected", std::move(sentence)}; }

std::string entry_name(const Json* entry) { return entry ? json_get_string_or_empty(*entry, "name") : std::string(); }

// Compares whole words, so a scope such as "offline_access_all" does not pass for
// "offline_access".
bool holds_word(std::string_view words, std::string_view word) {
  for (std::string_view w : split_unicode_white_space(words))
    if (w == word) return true;
  return false;
}

// Gives an empty string for an address that does not parse, so callers need no error path of their
// own.
std::string origin_of(std::string_view url) {
  auto parsed = parse_web_address(url);
  return parsed ? serialised_origin(*parsed) : std::string();
}

// Dynamic client registration at the metadata's registration endpoint.
Task<Result<Client>> register_client(const Json& metadata, std::string redirect, bool mcp_on_loopback) {
  const std::string endpoint = json_get_string_or_empty(metadata, "registration_endpoint");
  if (endpoint.empty())
    co_return std::unexpected(refuse(
        "That server doesn't let apps register themselves (no dynamic client registration): add it with a header and "
        "a secret instead."));
  // The endpoint comes from the server's own metadata, so it is checked before anything is posted
  // to it. The flag says whether the MCP server itself is on this machine.
  if (!is_discovered_address_allowed(endpoint, mcp_on_loopback))
    co_return std::unexpected(refuse("That server's registration endpoint isn't https."));
  std::vector<std::string> offered;
  if (const Json* methods = json_member(metadata, "token_endpoint_auth_methods_supported");
      methods != nullptr && methods->is_array()) {
    for (const Json& m : *methods)
      if (m.is_string()) offered.push_back(m.get<std::string>());
  } else {
    // The default that the OAuth metadata standard sets for a server that gives no list. A list
    // that is there but empty stays empty, and the choice below then falls through to the same
    // method.
    offered = {"client_secret_basic"};
  }
  auto offers = [&](std::string_view m) { return std::find(offered.begin(), offered.end(), m) != offered.end(); };
  // Prefers a client without a secret, then the secret in the form; basic is the fallback even
  // when it is not offered. A server offering basic and post gets "client_secret_post".
  const std::string method = offers("none") ? "none" : offers("client_secret_post") ? "client_secret_post"
                                                                                     : "client_secret_basic";
  Json body = Json::object();
  body["client_name"] = "Pelorcast";
  body["client_uri"] = kProductHomePage;
  body["redirect_uris"] = Json::array({redirect});
  body["token_endpoint_auth_method"] = method;
  // The refresh grant is asked for too, because finish_flow keeps a refresh token in place of the
  // access token whenever one is given.
  body["grant_types"] = Json::array({"authorization_code", "refresh_token"});
  body["response_types"] = Json::array({"code"});
  // The ways back are a plain http loopback address and an app's own scheme, which OpenID Connect
  // registration allows for native clients; a request without this member would count as "web".
  body["application_type"] = "native";
  HttpRequest request;
  request.method = "POST";
  request.url = endpoint;
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  request.body = dump_compact(body);
  request.timeout = kRegistrationTimeLimit;
  request.redirect_origin = origin_of(endpoint);
  auto answer = co_await shared_http_client().fetch(std::move(request));
  if (!answer) co_return std::unexpected(refuse("That server didn't register Pelorcast as an app."));
  // A body that does not parse becomes null and is then refused like any reply without a
  // `client_id`.
  Json reply = parse_lenient(answer->body).value_or(Json(nullptr));
  const Json* id = reply.is_object() ? json_member(reply, "client_id") : nullptr;
  // The id has to be a non-empty string of at most 500 bytes, since it is kept with the grant and
  // put in the authorization address.
  const bool ok = answer->status >= 200 && answer->status <= 299 && id != nullptr && id->is_string() &&
                  !id->get_ref<const std::string&>().empty() && id->get_ref<const std::string&>().size() <= 500;
  if (!ok) {
    const std::string description = reply.is_object() ? json_get_string_or_empty(reply, "error_description") : "";
    co_return std::unexpected(refuse("That server didn't register Pelorcast as an app (" +
                                     std::string(trim_unicode(cut_chars(description, 200))) + ")."));
  }
  Client client;
  client.clientId = id->get<std::string>();
  if (std::string secret = json_get_string_or_empty(reply, "client_secret"); !secret.empty())
    client.clientSecret = std::move(secret);
  const Json* named = json_member(reply, "token_endpoint_auth_method");
  // The server may assign another method than the one asked for, and its answer wins.
  client.authMethod = named != nullptr && named->is_string() ? named->get<std::string>() : method;
  // Without a secret there is nothing to authenticate with, whatever was named: a reply with
  // "client_secret_post" but no `client_secret` ends as "none".
  if (!client.clientSecret) client.authMethod = "none";
  co_return client;
}

std::string authorization_address(const ConnectFlow& flow, const std::string& challenge, const std::string& scope) {
  std::string url = json_get_string_or_empty(flow.discovery.metadata, "authorization_endpoint");
  // An endpoint may have a query of its own: one ending in "?tenant=a" goes on with
  // "&response_type=code", where a second "?" would spoil the first parameter.
  url += url.find('?') != std::string::npos ? "&" : "?";
  // The redirect address and the resource are sent again with the code in finish_flow. OAuth
  // requires the same redirect address both times, so both requests read it from the flow.
  url += encode_form_pairs({{"response_type", "code"},
                            {"client_id", flow.client.clientId},
                            {"redirect_uri", flow.redirect_uri},
                            {"code_challenge", challenge},
                            {"code_challenge_method", "S256"},
                            {"state", flow.state},
                            {"scope", scope},
                            {"resource", flow.discovery.resource}});
  return url;
}

std::string flow_scope(const Json* entry, const OAuthDiscovery& discovery, bool preregistered) {
  std::string scope;
  const Json* auth = entry ? json_member(*entry, "auth") : nullptr;
  const Json* fixed = auth && auth->is_object() ? json_member(*auth, "scope") : nullptr;
  // The scope fixed in the catalogue wins over the hint from discovery; with neither, the scope
  // starts empty.
  if (fixed != nullptr && fixed->is_string()) scope = fixed->get<std::string>();
  else if (discovery.scope_hint) scope = *discovery.scope_hint;
  // Asks for lasting access only where the server lists that scope, and not twice. "read" becomes
  // "read offline_access", and an empty scope becomes "offline_access" because the joining space
  // is trimmed away. A pre-registered app's scope is left as it is.
  if (!preregistered && discovery.metadata.is_object() &&
      array_holds_text(discovery.metadata, "scopes_supported", "offline_access") &&
      !holds_word(scope, "offline_access"))
    scope = std::string(trim_unicode(scope + " offline_access"));
  return scope;
}

// The account the service's own look-up names, when its catalogue entry has
// one: the member its `field` path reaches, cut to 120 characters.
Task<std::optional<std::string>> service_account(const Conn& conn, const std::string& access_token) {
  const Json* entry = find_catalog_service(conn.service);
  const Json* whoami = entry && entry->is_object() ? json_member(*entry, "whoami") : nullptr;
  // Whatever goes wrong in this look-up gives no account instead of an error: the tokens are
  // already granted, and the caller turns to the token's claims next.
  if (whoami == nullptr || !whoami->is_object()) co_return std::nullopt;
  const std::string address =
      replace_all(json_get_string_or_empty(*whoami, "url"), "{origin}", origin_of(conn.url));
  // The access token goes out with this request, so an address that is neither https nor on this
  // machine ends the look-up first.
  if (!is_https_or_loopback_url(address)) co_return std::nullopt;
  HttpRequest request;
  request.url = address;
  request.headers = {{"Authorization", "Bearer " + access_token}, {"Accept", "application/json"},
                     {"User-Agent", "Pelorcast"}};
  request.timeout = kWhoamiTimeLimit;
  request.redirect_origin = origin_of(address);
  auto answer = co_await shared_http_client().fetch(std::move(request));
  if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
  auto body = parse_lenient(answer->body);
  if (!body) co_return std::nullopt;
  const Json* at = &*body;
  // Walks down one member for each piece: "user.email" enters `user`, then takes `email`. A
  // missing member, or a piece left over when the value is no longer an object, means no account.
  for (std::string_view piece : split_keeping_empty(json_get_string_or_empty(*whoami, "field"), '.')) {
    at = at->is_object() ? json_member(*at, piece) : nullptr;
    if (at == nullptr) co_return std::nullopt;
  }
  if (!at->is_string()) co_return std::nullopt;
  co_return std::string(cut_chars(at->get_ref<const std::string&>(), 120));
}

// The second source of the account name. The order of the claims is the order of preference: a
// token with both `username` and `name` gives `username`.
std::optional<std::string> claim_account(const std::string& access_token) {
  const Json claims = decode_jwt_claims(access_token);
  for (const char* claim : {"email", "preferred_username", "username", "name"}) {
    const Json* value = json_member(claims, claim);
    if (value != nullptr && value->is_string()) return value->get<std::string>();
  }
  return std::nullopt;
}

// The settings a person changes on a stored connection.
template <typename F>
void keep_if_changed(F Conn::*field, Conn& merged, const Conn& base, const Conn& now) {
  // One field of a three-way merge. A value that differs between `base` and `now` was changed in
  // between, and replaces the one in `merged`; otherwise `merged` keeps its own. With the label
  // "Work" in `base` and "Team" in `now`, `merged` gets "Team".
  if (now.*field != base.*field) merged.*field = now.*field;
}

// Stores the finished connection under the vault lock against the record
// as it is then: a setting changed since `base` (the earlier record as the
// connect began) keeps that change, and holders that joined stay.
Conn store_finished_connection(ConnectionVault& vault, Conn conn, const std::optional<Conn>& base) {
  // The closure changes this function's own `conn` while the vault is held, so the merge and the
  // write see the same stored record.
  vault.change([&](Vault& v) {
    auto it = std::find_if(v.connections.begin(), v.connections.end(), [&](const Conn& c) { return c.id == conn.id; });
    if (it != v.connections.end()) {
      if (base) {
        keep_if_changed(&Conn::label, conn, *base, *it);
        keep_if_changed(&Conn::defaultOn, conn, *base, *it);
        keep_if_changed(&Conn::readOnly, conn, *base, *it);
        keep_if_changed(&Conn::toolsets, conn, *base, *it);
        keep_if_changed(&Conn::domains, conn, *base, *it);
      }
      // try_emplace leaves entries that are already there, so the name this computer just noted
      // for itself stays and the others are added.
      for (const auto& [device, name] : it->holders) conn.holders.try_emplace(device, name);
      *it = conn;
    } else {
      // Reached for a new connection, and also for an earlier one that was removed after
      // finish_flow looked it up, which is thereby stored again.
      v.connections.push_back(conn);
    }
    return true;
  });
  // The merged record goes back, so that the caller publishes what was stored and not what it
  // passed in.
  return conn;
}

// A missing parameter and an empty one look the same to callers.
std::string param(const QueryMap& params, std::string_view name) {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

// With `done` true the listener ends after this page; with false it goes on waiting for the flow's
// answer.
CallbackAnswer page(std::uint16_t status, std::string_view title, std::string_view text, bool done) {
  return CallbackAnswer{answer_page_html(title, text), status, done};
}

}  // namespace

bool is_usable_redirect_uri(std::string_view uri) {
  // Only the port may vary. Another host name, a query or a longer path does not match, because
  // the whole text has to.
  static const RE2 kLoopback(R"(^http://127\.0\.0\.1:\d{2,5}/oauth/callback$)");
  return uri == kAppRedirectUri || RE2::FullMatch(uri, kLoopback);
}

// The arguments are taken by value because the coroutine suspends, and references into the caller
// could be gone when it resumes.
Task<Result<Json>> start_oauth_connect(std::shared_ptr<ConnectionVault> vault, std::string space,
                                       std::string space_name, std::string person, Json body,
                                       std::optional<std::string> redirect_uri, TreeBudget::Lease body_room) {
  // An empty way back counts as none given and leads to the listener below.
  if (redirect_uri && redirect_uri->empty()) redirect_uri.reset();
  auto fresh = check_new_connection(space, space_name, person, body);
  // The new record has its own copies of the fields, so the body is free to go. Nothing after this
  // line may read it.
  let_tree_go(body, body_room);
  if (!fresh) co_return std::unexpected(refuse(fresh.error().message));
  Conn conn = std::move(*fresh);
  const Json* entry = find_catalog_service(conn.service);
  // Discovery starts from the server's address, so a connection without one cannot go on.
  if (conn.url.empty()) co_return std::unexpected(refuse(entry_name(entry) + " is used through its API: add it with a secret."));
  auto name_check = [vault, conn] { return check_connection_name(*vault, conn); };
  // An error is a clash that stops the connect. A success may carry the earlier connection this
  // one is to replace, which the flow keeps for the merge at the end.
  auto clash = co_await run_blocking(std::move(name_check));
  if (!clash) co_return std::unexpected(refuse(clash.error().message));
  conn.auth = "oauth";
  if (redirect_uri && !is_usable_redirect_uri(*redirect_uri))
    co_return std::unexpected(refuse("That way back isn't one Pelorcast uses."));

  auto discovered = co_await discover_mcp_oauth_server(conn.url);
  if (!discovered) co_return std::unexpected(refuse(discovered.error().message));
  const Json* auth = entry ? json_member(*entry, "auth") : nullptr;
  const Json* registration = auth && auth->is_object() ? json_member(*auth, "registration") : nullptr;
  const bool preregistered = registration != nullptr && registration->is_string() &&
                             registration->get_ref<const std::string&>() == "preregistered";

  ConnectFlow flow;
  flow.earlier = *clash;
  // Two separate random values: the id goes to the screen that asked, while `state` travels
  // through the browser and finds the flow again. Its 18 bytes make 24 base64url characters.
  flow.id = random_hex(8);
  flow.state = base64url_encode(make_random_bytes(18));
  flow.discovery = std::move(*discovered);

  std::shared_ptr<SpawnedTask> listener;
  if (redirect_uri) {
    flow.redirect_uri = *redirect_uri;
  } else {
    auto ex = vault->connect_flows().executor();
    // Uses the flow store's executor when it has one, and otherwise the one this coroutine runs
    // on.
    if (!ex) ex = co_await boost::asio::this_coro::executor;
    // The vault holds the flow and the flow holds the listener's task, so a strong pointer in the
    // handler would close a circle and keep the vault alive.
    std::weak_ptr<ConnectionVault> weak = vault;
    CallbackHandler handler = [weak](CallbackRequest request) {
      return answer_connection_callback(weak, std::move(request));
    };
    auto server = start_callback_server(*ex, std::move(handler), [] {});
    if (!server) co_return std::unexpected(refuse(server.error().message));
    listener = server->task;
    // The port is known only once the server is listening, and the registration below sends this
    // address, so the listener has to come first.
    flow.redirect_uri = "http://127.0.0.1:" + std::to_string(server->port) + "/oauth/callback";
  }
  // Once the listener may exist, every refusal has to leave through here, or the port would stay
  // open for a connect that failed. With a way back given by the screen there is no listener, and
  // only the error passes through.
  auto give_up = [&listener](Error e) -> Result<Json> {
    if (listener) listener->abort();
    return std::unexpected(std::move(e));
  };

  if (preregistered) {
    auto find_app = [folder = vault->folder(), service = conn.service] { return find_preregistered_app(folder, service); };
    auto found_app = co_await run_blocking(std::move(find_app));
    // A connect made on an app the host could not read would go another way.
    if (!found_app) co_return give_up(found_app.error());
    std::optional<Client> app = std::move(*found_app);
    // The look-up worked but holds no app for this service, which is a different outcome from the
    // failed read above.
    if (!app) {
      const std::string n = entry_name(entry);
      co_return give_up(refuse(n + " doesn't let apps register themselves, and Pelorcast's " + n +
                               " app isn't set up on this computer yet: connect with a token kept as a secret."));
    }
    flow.client = std::move(*app);
  } else {
    // The client is registered with this flow's redirect address, whose port can differ from one
    // connect to the next.
    auto client = co_await register_client(flow.discovery.metadata, flow.redirect_uri, is_loopback_web_address(conn.url));
    if (!client) co_return give_up(client.error());
    flow.client = std::move(*client);
  }

  // 48 bytes make 64 characters, within the 43 to 128 that PKCE allows. Only the hash goes into
  // the address; the verifier stays in the flow until the code is traded, which ties the code to
  // this flow.
  flow.verifier = base64url_encode(make_random_bytes(48));
  const std::string challenge = base64url_encode(sha256_bytes(flow.verifier));
  const std::string scope = flow_scope(entry, flow.discovery, preregistered);
  // Reads the client, the redirect address, the state and the discovery from the flow, so all four
  // have to be set by now.
  flow.authorization_url = authorization_address(flow, challenge, scope);
  flow.connection = std::move(conn);
  flow.started_at = now_ms();
  flow.listener = listener;

  Json answer = Json::object();
  answer["flow"] = flow.id;
  answer["url"] = flow.authorization_url;
  // Copied before the flow is moved into the store, because the browser step still needs it.
  const std::string url = flow.authorization_url;
  vault->connect_flows().put(std::move(flow), now_ms());
  if (!redirect_uri) {
    // A browser that does not open is no failure: the answer carries the same address.
    auto open = [url] { (void)open_in_browser(url); };
    co_await run_blocking(std::move(open));
  }
  co_return answer;
}

namespace {

// The finish; `space` receives the stored connection's space.
Task<Result<Json>> finish_flow(std::shared_ptr<ConnectionVault> vault, QueryMap params, std::string* space) {
  // This look-up leaves the flow in the store: answer_connection_callback makes the same one just
  // before, and the outcome is recorded on the flow later.
  auto found = vault->connect_flows().find_open(param(params, "state"));
  if (!found) co_return std::unexpected(not_connected(std::string(kNoSuchFlow)));
  ConnectFlow flow = std::move(*found);
  // Refusals from here on go through this, so that the flow carries the same sentence as the
  // caller gets. The sentence is copied into the outcome first and moved only afterwards.
  auto failed = [&](std::string sentence) -> Result<Json> {
    vault->connect_flows().record_outcome(flow.id, FlowOutcome{false, sentence});
    return std::unexpected(not_connected(std::move(sentence)));
  };
  const std::string label = connection_display_label(flow.connection);

  // Checked before the answer is looked at, so a late code is not traded.
  if (now_ms() - flow.started_at > vault->connect_flows().limit_ms()) co_return failed("That took too long: start again.");
  if (const std::string error = param(params, "error"); !error.empty()) {
    if (error == "access_denied") co_return failed("You did not allow it.");
    const std::string description = param(params, "error_description");
    // The description is preferred, with the bare code as the fallback: "server_error" without a
    // description gives "<label> said: server_error".
    co_return failed(label + " said: " + (description.empty() ? error : description));
  }
  const Json& metadata = flow.discovery.metadata;
  TokenFormRequest exchange{json_get_string_or_empty(metadata, "token_endpoint"),
                            {{"grant_type", "authorization_code"},
                             {"code", param(params, "code")},
                             {"redirect_uri", flow.redirect_uri},
                             {"code_verifier", flow.verifier},
                             {"resource", flow.discovery.resource}},
                            flow.client};
  auto answer = co_await post_token_form(std::move(exchange));
  if (!answer) co_return failed(answer.error().message);
  const Json* access = json_member(answer->body, "access_token");
  // A success status without a text `access_token` fails as well. The reason is the server's
  // `error` code when it is text, and otherwise the status, as in "(invalid_grant)" or "(502)".
  if (answer->status < 200 || answer->status > 299 || access == nullptr || !access->is_string()) {
    const Json* error = json_member(answer->body, "error");
    const std::string reason =
        error != nullptr && error->is_string() ? error->get<std::string>() : std::to_string(answer->status);
    co_return failed(label + " didn't give a token (" + reason + ").");
  }
  const std::string access_token = access->get<std::string>();
  // Taken once the tokens have arrived, so that the lifetime in `expires_in` counts from then.
  const std::int64_t now = now_ms();

  Grant grant;
  grant.issuer = flow.discovery.issuer;
  grant.tokenEndpoint = json_get_string_or_empty(metadata, "token_endpoint");
  // Revocation is optional: an endpoint that is missing or not allowed is left out of the grant,
  // and the connect goes on.
  if (std::string revocation = json_get_string_or_empty(metadata, "revocation_endpoint");
      !revocation.empty() && is_discovered_address_allowed(revocation, is_loopback_web_address(flow.connection.url)))
    grant.revocationEndpoint = std::move(revocation);
  grant.client = flow.client;
  grant.resource = flow.discovery.resource;
  grant.scope = json_get_string_or_empty(answer->body, "scope");
  if (std::string refresh = json_get_string_or_empty(answer->body, "refresh_token"); !refresh.empty())
    grant.refreshToken = std::move(refresh);
  // The access token is stored in the grant only when there is no refresh token to get another
  // with. Otherwise it goes to the cache alone, further down.
  if (!grant.refreshToken) grant.accessToken = access_token;
  if (auto seconds = json_number_value(json_member(answer->body, "expires_in")))
    grant.expiresAt = expiry_after_seconds(now, *seconds);

  std::optional<std::string> account = co_await service_account(flow.connection, access_token);
  if (!account) account = claim_account(access_token);

  Conn conn = flow.connection;
  conn.grant = grant;
  conn.account = account;
  conn.connectedAt = now;
  conn.updatedAt = now;
  conn.error.reset();
  auto [device_id, device_name] = vault->this_device();
  conn.holders[device_id] = device_name;

  auto name_check = [vault, conn] { return check_connection_name(*vault, conn); };
  // Looked up again, because connections may have come or gone since the start while the person
  // was in the browser.
  auto earlier = co_await run_blocking(std::move(name_check));
  std::optional<Conn> base;
  if (earlier && *earlier) {
    base = std::move(**earlier);
    // Taking over the earlier id is what makes the store replace that record and not add a second
    // one.
    conn.id = base->id;
    conn.defaultOn = base->defaultOn;
    for (const auto& [device, name] : base->holders) conn.holders.try_emplace(device, name);
    // The old grant is revoked before the new token is cached under the same id. Keep that order,
    // so that clearing up after the old one cannot reach the new one.
    co_await revoke_connection_tokens(*vault, *base);
  }
  // A reply without `expires_in` leaves the expiry unset, and the token is then cached as one that
  // does not run out.
  vault->cache_token(conn.id, CachedToken{access_token, grant.expiresAt.value_or(kTokenNeverExpires)});
  // The settings the person changed while the browser was away are those
  // that differ from the record as the connect began.
  std::optional<Conn> settings_base = base;
  // Say the label was "A" at the start, the request asks for "B", and the person sets "C"
  // meanwhile. Against the start's "A", the "C" counts as a change and stays; against the record
  // just read, also "C", it would not, and "B" would win. A record with another id than the
  // start's has no such history, so it is its own base.
  if (base && flow.earlier && flow.earlier->id == base->id) settings_base = flow.earlier;
  auto store = [vault, conn, settings_base] { return store_finished_connection(*vault, conn, settings_base); };
  conn = co_await run_blocking(std::move(store));
  publish_connection(*vault, conn, now_ms());
  // Recorded after the store and the publishing, so that whoever reads a success on the flow finds
  // the connection in place.
  vault->connect_flows().record_outcome(flow.id, FlowOutcome{true, conn.id});

  auto view = [vault, conn] { return connection_view(*vault, conn); };
  Json out = co_await run_blocking(std::move(view));
  out["spaceName"] = conn.space == "personal" ? std::string("Personal") : conn.spaceName;
  if (space != nullptr) *space = conn.space;
  co_return out;
}

}  // namespace

Task<Result<Json>> finish_connection(std::shared_ptr<ConnectionVault> vault, QueryMap params) {
  co_return co_await finish_flow(std::move(vault), std::move(params), nullptr);
}

Task<Result<Json>> finish_connection_and_announce(std::shared_ptr<ConnectionVault> vault, QueryMap params) {
  std::string space;
  auto finished = co_await finish_flow(vault, std::move(params), &space);
  // The space is filled in only by a finish that succeeded, so the result is tested first.
  if (finished) vault->note_space_changed(space);
  co_return finished;
}

Task<CallbackAnswer> answer_connection_callback(std::weak_ptr<ConnectionVault> weak, CallbackRequest request) {
  // Browsers ask for other paths on their own, such as an icon, and that must not use up the
  // listener.
  if (request.path != "/oauth/callback")
    co_return page(404, "Not found", "This address only finishes connecting Pelorcast.", false);
  // The strong pointer keeps the vault alive through the waits that follow.
  auto vault = weak.lock();
  if (!vault) co_return page(502, "Not connected", "Pelorcast stopped.", true);
  // An answer that belongs to no open flow (no `state`, another one) is
  // refused without ending the listener: only the flow's own answer does.
  const bool belongs = vault->connect_flows().find_open(param(request.query, "state")).has_value();
  // Taken before the finish changes anything, so that the wait below covers the save of this
  // connection.
  const std::uint64_t mark = vault->save_mark();
  auto finished = co_await finish_connection_and_announce(vault, std::move(request.query));
  if (!finished) co_return page(400, "Not connected", finished.error().message, belongs);
  // The page says so once the connection is on the disk, or why not.
  Status kept = co_await vault->saved_since(mark);
  if (!kept) co_return page(500, "Not saved", kept.error().message, true);
  co_return page(200, json_get_string_or_empty(*finished, "label") + " is connected",
                 "Sessions in " + json_get_string_or_empty(*finished, "spaceName") +
                     " can use it now — this space's only. The agent uses it; it never sees the token. You can close "
                     "this tab.",
                 true);
}

}  // namespace ax
