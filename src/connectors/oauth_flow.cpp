/*
 * Carries a product connection through OAuth, from reading the site's metadata to revoking the
 * grant. A sign-in is two calls that meet in the client's pending slot:
 * discover_and_register_oauth_client fills it and returns the URL for the browser, and
 * exchange_oauth_code empties it when an answer with the same state arrives and trades the code
 * for a grant. Afterwards connector_access_token hands out the current token or trades the stored
 * refresh token for a new one, writing a rotated refresh token back to the record. Both ways to a
 * new token pass check_token_binding first, and a token that fails it has its grant revoked. The
 * client's lock is taken in short blocks that contain no co_await.
 */
#include "connectors/oauth_flow.hpp"

#include <cmath>
#include <limits>

#include <re2/re2.h>

#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/json_fields.hpp"
#include "common/random.hpp"
#include "common/state_file.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "common/web_address.hpp"
#include "connectors/connector_products.hpp"

namespace ax {

namespace {

using namespace std::chrono_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr auto kOauthLimit = 30s;
// Ten minutes, taken when a token answer has no numeric `expires_in`.
constexpr std::int64_t kDefaultTokenLifeMs = 600000;

Error oauth_error(std::string sentence) { return Error{"oauth", std::move(sentence)}; }
std::string site_says(std::string_view rest) { return std::string(kMakerSiteName) + std::string(rest); }

std::string unsafe_address_sentence() {
  return site_says(" named an address that is neither https nor on this computer, so Pelorcast sent nothing there.");
}

// An endpoint member: its text, the JSON text of another value, or empty.
std::string endpoint(const Json& metadata, std::string_view key) {
  // A missing member gives the empty text and a JSON null gives "null", so callers make no
  // separate test for presence: neither text is an address that can pass the check that follows.
  const Json* value = json_member(metadata, key);
  if (value == nullptr) return {};
  return value->is_string() ? value->get<std::string>() : dump_compact(*value);
}

// The same conversion for the fields of a stored record: a value kept as another JSON type is sent
// as its JSON text.
std::string text_or_json(const Json& record, std::string_view key) { return endpoint(record, key); }

const RE2& loopback_port_pattern() {
  static const RE2 re(R"(^(http://127\.0\.0\.1):\d+)");
  return re;
}
const RE2& port_slash_pattern() {
  static const RE2 re(R"(:\d+/)");
  return re;
}

// Vellichord has no test of its own: it gets the last line, as would a service not named above it.
std::string scope_for(std::string_view service) {
  if (service == kOstrinadbService) return "ostrinadb:read ostrinadb:write";
  if (service == kLumenpostService) return "events:read events:subscribe";
  return "designs:read designs:write comments:write";
}

// Overwrites a time limit the request already had. The probe in discover_and_register_oauth_client
// doesn't pass through here, so it sets the limit itself.
Task<Result<HttpResponse>> send(HttpRequest request) {
  request.timeout = kOauthLimit;
  co_return co_await shared_http_client().fetch(std::move(request));
}

// Codes, verifiers and tokens travel in the body, not in the address. The address isn't tested
// here: each caller tests it with is_https_or_loopback_url before calling.
Task<Result<HttpResponse>> post_form(std::string url, const Pairs& pairs) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = form_urlencode_pairs(pairs);
  co_return co_await send(std::move(request));
}

// `expires_in` counts seconds and may have a fraction: 3600 gives 3600000 and 0.5 gives 500.
std::int64_t token_life_ms(const Json& answer) {
  const Json* value = json_member(answer, "expires_in");
  if (value == nullptr || !value->is_number()) return kDefaultTokenLifeMs;
  double ms = value->get<double>() * 1000.0;
  // NaN compares false with the limit on the next line and would reach the cast, so it is answered
  // first.
  if (std::isnan(ms)) return 0;
  // The number is 2^63. Casting a double that large to std::int64_t is undefined in C++, so the
  // life stops at the greatest value instead.
  if (ms >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(ms);
}

// Compares by subtraction because the sum itself could overflow. A life of 3600000 gives now plus
// one hour; the greatest life gives the greatest time, which stands for a token that doesn't run
// out.
std::int64_t expiry_after(std::int64_t life) {
  const std::int64_t now = now_ms();
  return life > std::numeric_limits<std::int64_t>::max() - now ? std::numeric_limits<std::int64_t>::max() : now + life;
}

// "a/mcp//" gives "a/mcp", and a text of slashes alone gives the empty text.
std::string trim_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

// Keeps the order and repeated names: the pairs a=1 and b with an empty value give "a=1&b=".
std::string form_urlencode_pairs(const Pairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // After one pair `out` holds at least its "=", so the separator is set from the second pair on
    // even when a name is empty.
    if (!out.empty()) out += '&';
    out += form_encode_component(name);
    out += '=';
    out += form_encode_component(value);
  }
  return out;
}

Json read_token_claims(std::string_view token) { return decode_jwt_claims(token); }

// For the sentences shown to a person: an `error` of "invalid_client" is given as it is, while a
// 502 without a text `error` gives "502".
std::string oauth_error_text(const Json& answer, int status) {
  if (const Json* error = json_member(answer, "error"); error != nullptr && error->is_string())
    return error->get<std::string>();
  return std::to_string(status);
}

// Nothing is cached here, so a token refresh costs two requests, this one and the post to the
// token endpoint. A failed request, a status outside 200 to 299 and a body that doesn't parse all
// end in the same sentence.
Task<Result<Json>> fetch_oauth_server_metadata(const ConnectorClient& client) {
  const std::string url = client.site() + "/.well-known/oauth-authorization-server";
  if (!is_https_or_loopback_url(url)) co_return std::unexpected(oauth_error(unsafe_address_sentence()));
  HttpRequest request;
  request.url = url;
  request.headers = {{"Accept", "application/json"}};
  auto answer = co_await send(std::move(request));
  if (answer && answer->status >= 200 && answer->status <= 299) {
    if (auto body = parse_lenient(answer->body)) co_return std::move(*body);
  }
  co_return std::unexpected(oauth_error(site_says(" cannot be reached.")));
}

// Reads the metadata, settles the client id, makes the one-time values and puts them in the
// pending slot. The client id is the address of the metadata document, or an id from registration,
// kept from earlier or made now. A second call on the same client overwrites the slot, so an
// answer to the first URL no longer matches.
Task<Result<AuthorizationStart>> discover_and_register_oauth_client(ConnectorClient& client,
                                                                    std::optional<std::string> given_redirect,
                                                                    std::string computer_name) {
  const std::string redirect = given_redirect.value_or(kDefaultRedirect);
  auto metadata = co_await fetch_oauth_server_metadata(client);
  if (!metadata) co_return std::unexpected(metadata.error());
  const std::string authorize = endpoint(*metadata, "authorization_endpoint");
  // The token endpoint is used later, in exchange_oauth_code, but testing it here ends the flow
  // before the person is sent to sign in for nothing.
  if (!is_https_or_loopback_url(authorize) || !is_https_or_loopback_url(endpoint(*metadata, "token_endpoint")))
    co_return std::unexpected(oauth_error(unsafe_address_sentence()));
  const std::string document = client.config().cimd.value_or(std::string(kBuiltinClientMetadataDocument));
  const auto& choice = client.config().registration;
  // A configured choice other than "cimd" leaves this false and leads to registration. With no
  // choice, the metadata and then a probe decide.
  bool use_document = false;
  if (choice == "cimd") {
    use_document = true;
  } else if (!choice) {
    const Json* supported = json_member(*metadata, "client_id_metadata_document_supported");
    // The flag alone doesn't settle it: an authorization request naming the document as its client
    // id also has to be answered with a redirect.
    if (supported != nullptr && supported->is_boolean() && supported->get<bool>()) {
      // 43 characters is the length of a SHA-256 digest in base64url without padding, so the
      // challenge has the right form though no verifier belongs to it. No `state` is sent, as
      // nobody waits for this answer.
      Pairs probe{{"response_type", "code"}, {"client_id", document}, {"redirect_uri", redirect},
                  {"code_challenge", std::string(43, 'A')}, {"code_challenge_method", "S256"},
                  {"resource", client.resource()}};
      HttpRequest request;
      request.url = authorize + "?" + form_urlencode_pairs(probe);
      request.timeout = kOauthLimit;
      request.redirect_origin = "";  // a redirect is the answer, never followed
      auto probed = co_await build_http_client()->fetch(std::move(request));
      // A failed request, or a 200 or 400, leaves this false, and the flow goes on with
      // registration instead of ending.
      use_document = probed && probed->status >= 300 && probed->status <= 399;
    }
  }
  std::string client_id;
  if (use_document) {
    client_id = document;
  } else {
    // The callback port can differ from one sign-in to the next, so the key leaves it out.
    // Redirects on ports 49152 and 50200 give the same key, and the second sign-in finds the first
    // one's id.
    std::string key_redirect = redirect;
    RE2::Replace(&key_redirect, port_slash_pattern(), "/");
    const std::string key = client.site() + " " + key_redirect;
    const auto clients_file = client.config().clients_file;
    auto read = [clients_file] { return read_json_state_file(clients_file); };
    Result<StateFileRead> file = co_await run_blocking(std::move(read));
    // Stays empty when the file can't be read, holds no value or has no `clients` object; each of
    // these leads to a new registration.
    Json map = Json::object();
    if (file && file->value) {
      if (const Json* clients = json_member(*file->value, "clients"); clients != nullptr && clients->is_object())
        map = *clients;
    }
    // A kept id is used without a request, so in this case the metadata needs no registration
    // endpoint.
    if (const Json* known = json_member(map, key); known != nullptr && known->is_string()) {
      client_id = known->get<std::string>();
    } else {
      const std::string registration = endpoint(*metadata, "registration_endpoint");
      if (!is_https_or_loopback_url(registration)) co_return std::unexpected(oauth_error(unsafe_address_sentence()));
      std::string plain_redirect = redirect;
      // Registered without the port, while the authorization request below names the real one. For
      // loopback redirects, OAuth for native apps (RFC 8252) has the server accept whatever port
      // the request names.
      RE2::Replace(&plain_redirect, loopback_port_pattern(), "\\1");
      Json body = Json::object();
      body["client_name"] = "Pelorcast";
      body["redirect_uris"] = Json::array({plain_redirect});
      // Makes this a public client: there is no client secret to keep, and the PKCE verifier ties
      // the code to this flow instead.
      body["token_endpoint_auth_method"] = "none";
      body["grant_types"] = Json::array({"authorization_code", "refresh_token"});
      body["response_types"] = Json::array({"code"});
      HttpRequest request;
      request.method = "POST";
      request.url = registration;
      request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
      request.body = dump_compact(body);
      auto answer = co_await send(std::move(request));
      // A failed request becomes a JSON null so that the lookup below has a value to work on. In
      // the test that follows, `!answer` stands before answer->status, which may be read only when
      // there is an answer.
      const Json parsed = answer ? parse_lenient(answer->body).value_or(Json()) : Json();
      const Json* id = json_member(parsed, "client_id");
      if (!answer || id == nullptr || !id->is_string() || answer->status < 200 ||
          answer->status > 299)
        co_return std::unexpected(oauth_error(site_says(" did not register Pelorcast as an app.")));
      client_id = id->get<std::string>();
      // Added to the ids read above, because the file is written whole: entries for other sites
      // and redirects would be lost otherwise.
      map[key] = client_id;
      Json doc = Json::object();
      doc["clients"] = map;
      // A file that could not be read is left as it is: this registration
      // serves this sign-in only.
      if (file) {
        // Nothing is written when set_aside_if_damaged says no. The results of the two file calls
        // are dropped on purpose: a failed save costs another registration at a later sign-in, not
        // this sign-in.
        auto write = [clients_file, was = std::move(*file), bytes = doc.dump(2) + "\n"] {
          if (!set_aside_if_damaged(clients_file, was)) return;
          (void)make_private_dirs(clients_file.parent_path());
          (void)write_file_atomically(clients_file, bytes);
        };
        co_await run_blocking(std::move(write));
      }
    }
  }
  // 48 random bytes make 64 characters, within the 43 to 128 PKCE allows. The challenge is the
  // digest of that text, not of the 48 bytes, since the text is what the server receives at the
  // exchange.
  const std::string verifier = base64url_encode(make_random_bytes(48));
  const std::string challenge = base64url_encode(sha256_bytes(verifier));
  const std::string state = base64url_encode(make_random_bytes(18));
  // `resource` and `space` ask for a token of this address and this space. The server may answer
  // otherwise, which is why check_token_binding looks at the token later.
  Pairs query{{"response_type", "code"},
              {"client_id", client_id},
              {"redirect_uri", redirect},
              {"code_challenge", challenge},
              {"code_challenge_method", "S256"},
              {"state", state},
              {"resource", client.resource()},
              {"scope", scope_for(client.service())},
              {"ax_install", std::string(cut_chars(computer_name, 60))},
              {"space", client.space()}};
  AuthorizationStart out{authorize + "?" + form_urlencode_pairs(query), state};
  {
    auto lock = client.lock();
    // The verifier leaves this function through this slot alone; the URL carries just its digest.
    // Keeping the metadata lets the exchange use the endpoints read here without fetching them
    // again.
    client.state().pending = PendingAuthorization{state, verifier, client_id, redirect, std::move(*metadata)};
  }
  co_return out;
}

// Claims with team "t1" and team_slug "core" give {"id":"t1","slug":"core"}. A team object gives
// `id`, `slug` and `name`, null where missing. For nothing, the callers store null.
std::optional<Json> team_from_token_claims(const Json& claims) {
  const Json* team = json_member(claims, "team");
  if (team == nullptr) return std::nullopt;
  if (team->is_string()) {
    Json out = Json::object();
    out["id"] = *team;
    if (const Json* slug = json_member(claims, "team_slug"); slug != nullptr && slug->is_string()) out["slug"] = *slug;
    return out;
  }
  if (team->is_object()) {
    Json out = Json::object();
    for (const char* key : {"id", "slug", "name"}) {
      const Json* value = json_member(*team, key);
      out[key] = value != nullptr ? *value : Json(nullptr);
    }
    return out;
  }
  return std::nullopt;
}

// Judges the address first, then the space. A token passes the second part when its one team is
// the space, or when it names no team, the space is "personal" and its `teams` list is empty.
Result<void> check_token_binding(const Json& claims, std::string_view space, std::string_view resource) {
  // Stays empty for a `team` that is neither text nor an object with a text `id`; such a token is
  // judged as one without a team.
  std::optional<std::string> team;
  if (const Json* t = json_member(claims, "team"); t != nullptr) {
    if (t->is_string()) team = t->get<std::string>();
    else if (const Json* id = json_member(*t, "id"); t->is_object() && id != nullptr && id->is_string())
      team = id->get<std::string>();
  }
  const std::string wanted = trim_slashes(resource);
  const Json* aud = json_member(claims, "aud");
  bool audience = false;
  // A token that names no audience passes this part and still has to pass the space test. An `aud`
  // of another type, such as a number, matches no branch and is refused.
  if (aud == nullptr || aud->is_null()) {
    audience = true;
  } else if (aud->is_string()) {
    const std::string text = aud->get<std::string>();
    // Besides the address, the bare names of two services count as an audience, except for a
    // resource under the LumenPost base address. Inside an array, only addresses count.
    if (trim_slashes(text) == wanted) audience = true;
    else if (text == kOstrinadbService || text == kVellichordService)
      audience = !std::string_view(resource).starts_with(lumenpost_base_url());
  } else if (aud->is_array()) {
    for (const Json& one : *aud)
      if (one.is_string() && trim_slashes(one.get<std::string>()) == wanted) audience = true;
  }
  if (!audience) return std::unexpected(oauth_error(site_says(" gave a token for another address.")));
  // A team claim decides alone, without a look at `teams`. With team "t1", space "t1" passes,
  // "personal" gets the second refusal and "t2" the third.
  if (team) {
    if (*team == space) return {};
    if (*team == "personal") return std::unexpected(oauth_error(site_says(" bound this connection to Personal, not to this team.")));
    if (space == "personal") return std::unexpected(oauth_error(site_says(" bound this connection to a team, not to Personal.")));
    return std::unexpected(oauth_error(site_says(" bound this connection to another team.")));
  }
  // Without a team claim, an empty list in the personal space shows that the token reaches no
  // team. A missing list, a list with entries or a team's space ends in the refusal below.
  const Json* teams = json_member(claims, "teams");
  if (space == "personal" && teams != nullptr && teams->is_array() && teams->empty()) return {};
  return std::unexpected(oauth_error("This connection reaches every one of your teams (" + std::string(kMakerSiteName) +
                                     " didn't bind it to one space), so Pelorcast doesn't use it. Connect again once " +
                                     std::string(kMakerSiteName) + " binds connections to one team."));
}

// Best effort: each failure ends quietly, so callers can't learn from it whether the grant is
// gone. Passing metadata already at hand saves a request. `client` is a reference and has to live
// until the task ends.
Task<void> revoke_oauth_token(std::optional<Json> metadata, const ConnectorClient& client, std::string token,
                              std::string client_id) {
  if (!metadata) {
    auto fetched = co_await fetch_oauth_server_metadata(client);
    if (!fetched) co_return;
    metadata = std::move(*fetched);
  }
  const Json* revocation = json_member(*metadata, "revocation_endpoint");
  if (revocation == nullptr || !revocation->is_string() || revocation->get_ref<const std::string&>().empty()) co_return;
  const std::string url = revocation->get<std::string>();
  if (!is_https_or_loopback_url(url)) co_return;
  const Pairs pairs{{"token", token}, {"client_id", client_id}};
  (void)co_await post_form(url, pairs);
}

namespace {

// The caller holds the client's lock, since the slot is read in place. An empty slot or a missing
// `state` gives false before the comparison.
bool is_pending_answer(ConnectorClient& client, const QueryMap& query) {
  auto state = query.find("state");
  const auto& slot = client.state().pending;
  return slot && state != query.end() && token_equals(state->second, slot->state);
}

}  // namespace

// Just a look: the slot stays filled for exchange_oauth_code, which tests again under its own
// lock.
bool answers_pending_authorization(ConnectorClient& client, const QueryMap& query) {
  auto lock = client.lock();
  return is_pending_answer(client, query);
}

// Gives the record back without saving it or setting the client's tokens; the caller adopts it
// here or hands it to another computer.
Task<Result<Json>> exchange_oauth_code(ConnectorClient& client, QueryMap query) {
  auto param = [&](const char* name) -> std::string {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  };
  std::optional<PendingAuthorization> pending;
  {
    auto lock = client.lock();
    // Test and removal happen under one lock, so of two requests with the same state one gets the
    // values and the other the foreign-answer sentence. The slot stays empty whatever follows: a
    // failed exchange needs a new authorization.
    if (is_pending_answer(client, query)) pending.swap(client.state().pending);
  }
  if (!pending) co_return std::unexpected(oauth_error(std::string(kForeignAnswerSentence)));
  if (const std::string error = param("error"); !error.empty()) {
    if (error == "access_denied") co_return std::unexpected(oauth_error("You did not allow it."));
    const std::string description = param("error_description");
    co_return std::unexpected(oauth_error(site_says(" said: ") + (description.empty() ? error : description)));
  }
  const std::string token_url = endpoint(pending->metadata, "token_endpoint");
  if (!is_https_or_loopback_url(token_url)) co_return std::unexpected(oauth_error(unsafe_address_sentence()));
  // The redirect is the stored one, port included, because OAuth requires the same text here as in
  // the authorization request.
  const Pairs pairs{{"grant_type", "authorization_code"},
                    {"code", param("code")},
                    {"code_verifier", pending->code_verifier},
                    {"redirect_uri", pending->redirect},
                    {"client_id", pending->client_id},
                    {"resource", client.resource()}};
  auto answer = co_await post_form(token_url, pairs);
  if (!answer) co_return std::unexpected(oauth_error(site_says(" cannot be reached.")));
  // A body that isn't a JSON object counts as an empty one, so the refusal below can still name
  // the status: a 502 with an HTML page ends in "(502)".
  Json body = parse_lenient(answer->body).value_or(Json::object());
  if (!body.is_object()) body = Json::object();
  const Json* access = json_member(body, "access_token");
  const Json* refresh = json_member(body, "refresh_token");
  // A refresh token is required here, whereas a later refresh may leave it out: at this point
  // there is no earlier one to keep.
  if (answer->status < 200 || answer->status > 299 || access == nullptr || !access->is_string() || refresh == nullptr ||
      !refresh->is_string())
    co_return std::unexpected(
        oauth_error(site_says(" did not give a token (") + oauth_error_text(body, answer->status) + ")."));
  const Json claims = read_token_claims(access->get_ref<const std::string&>());
  if (auto bound = check_token_binding(claims, client.space(), client.resource()); !bound) {
    // Nobody holds this grant after the refusal, so it is ended at the site through its refresh
    // token. The binding's sentence is returned even when that doesn't succeed.
    co_await revoke_oauth_token(pending->metadata, client, refresh->get<std::string>(), pending->client_id);
    co_return std::unexpected(bound.error());
  }
  Json record = Json::object();
  record["site"] = client.site();
  record["resource"] = client.resource();
  record["clientId"] = pending->client_id;
  const Json* scope = json_member(body, "scope");
  record["scope"] = scope != nullptr && scope->is_string() ? *scope : Json("");
  record["refreshToken"] = *refresh;
  const Json* email = json_member(claims, "email");
  record["email"] = email != nullptr && email->is_string() ? *email : Json(nullptr);
  record["team"] = team_from_token_claims(claims).value_or(Json(nullptr));
  const Json* team_name = json_member(body, "team_name");
  record["teamName"] = team_name != nullptr ? *team_name : Json(nullptr);
  const Json* grant = json_member(body, "grant_id");
  // The answer's own `grant_id` comes first. A null there counts as present, so the claims are
  // then not asked.
  if (grant == nullptr) grant = json_member(claims, "grant_id");
  record["grantId"] = grant != nullptr ? *grant : Json(nullptr);
  record["connectedAt"] = format_ms_as_utc_datetime(now_ms());
  record["accessToken"] = *access;
  record["expiresAt"] = expiry_after(token_life_ms(body));
  co_return record;
}

// NoGrant means there is no connection to use and the person has to connect again; an Error means
// this refresh failed and the record stays for a later try.
Task<AccessTokenOutcome> connector_access_token(ConnectorClient& client) {
  if (auto token = current_access_token(client)) co_return *token;
  auto guard = co_await client.refresh_lock().lock();
  // Looked up again because a call that waited for the lock usually finds the token the one before
  // it fetched. Without this it would send a second refresh, possibly with a refresh token just
  // replaced.
  if (auto token = current_access_token(client)) co_return *token;
  const std::string product = product_display_name(client.service());
  std::optional<std::string> previous_sent;
  // The second round is reached just when the stored refresh token changed while the first one was
  // being refused.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto record = co_await read_connection_record(client.config().connection_file, client.config().token_keys);
    if (!record) co_return NoGrant{};
    auto metadata = co_await fetch_oauth_server_metadata(client);
    if (!metadata) co_return metadata.error();
    const std::string refresh = text_or_json(*record, "refreshToken");
    const std::string client_id = text_or_json(*record, "clientId");
    // The record's address, not the client's, since the refresh token was given for it. The
    // binding is checked against it and the returned token carries it.
    const std::string resource = text_or_json(*record, "resource");
    const std::string token_url = endpoint(*metadata, "token_endpoint");
    if (!is_https_or_loopback_url(token_url)) co_return oauth_error(unsafe_address_sentence());
    const Pairs pairs{{"grant_type", "refresh_token"},
                      {"refresh_token", refresh},
                      {"client_id", client_id},
                      {"resource", resource}};
    auto answer = co_await post_form(token_url, pairs);
    if (!answer) co_return oauth_error(site_says(" cannot be reached."));
    Json body = parse_lenient(answer->body).value_or(Json::object());
    if (!body.is_object()) body = Json::object();
    const Json* error = json_member(body, "error");
    // Of the site's refusals just this one ends the connection. A 503, say, goes to the Error at
    // the loop's end and the record stays.
    if (answer->status == 400 && error != nullptr && *error == "invalid_grant") {
      const Json* description = json_member(body, "error_description");
      // With a description the refusal is taken as final and shown to the person, without a second
      // round.
      if (description != nullptr && description->is_string() && !description->get_ref<const std::string&>().empty()) {
        co_await sign_out_connector_client(client, "The " + product + " connection ended: " + description->get<std::string>());
        co_return NoGrant{};
      }
      // The token may have been replaced in the file during the request. If "r1" was refused and
      // the file now holds "r2", the loop goes round with "r2"; if it still holds "r1", the
      // connection is signed out.
      if (previous_sent != refresh) {
        previous_sent = refresh;
        auto again = co_await read_connection_record(client.config().connection_file, client.config().token_keys);
        if (again && text_or_json(*again, "refreshToken") != refresh) continue;
      }
      co_await sign_out_connector_client(client, "The " + product + " connection ended (disconnected on " +
                                                     std::string(kMakerSiteName) +
                                                     ", or unused for 30 days). Connect again.");
      co_return NoGrant{};
    }
    const Json* access = json_member(body, "access_token");
    if (answer->status >= 200 && answer->status <= 299 && access != nullptr && access->is_string()) {
      const Json* rotated = json_member(body, "refresh_token");
      const bool has_rotated = rotated != nullptr && rotated->is_string();
      const Json claims = read_token_claims(access->get_ref<const std::string&>());
      if (auto bound = check_token_binding(claims, client.space(), resource); !bound) {
        // When the answer brought a new refresh token, that one stands for the grant now;
        // otherwise the one just sent still does.
        std::string revoked = has_rotated ? rotated->get<std::string>() : refresh;
        co_await revoke_oauth_token(*metadata, client, std::move(revoked), client_id);
        co_await sign_out_connector_client(client, bound.error().message);
        co_return NoGrant{};
      }
      // Starts from the stored record so that fields this answer doesn't speak of, such as `email`
      // and `grantId`, are kept. `team` is set anew from each token, but `teamName` changes only
      // for a text that isn't empty.
      Json updated = *record;
      if (has_rotated) updated["refreshToken"] = *rotated;
      updated["team"] = team_from_token_claims(claims).value_or(Json(nullptr));
      if (const Json* name = json_member(body, "team_name"); name != nullptr && name->is_string() &&
                                                             !name->get_ref<const std::string&>().empty())
        updated["teamName"] = std::string(cut_chars(name->get_ref<const std::string&>(), 120));
      updated.erase("legacy");
      (void)co_await save_connection_record(client, std::move(updated));
      ConnectorToken token{access->get<std::string>(), resource, expiry_after(token_life_ms(body))};
      {
        auto lock = client.lock();
        client.state().tokens = token;
        client.state().error.reset();
      }
      co_return token;
    }
    co_return oauth_error(site_says(" did not refresh the token (") + oauth_error_text(body, answer->status) + ").");
  }
  // Reached when both rounds were refused and the file held a different refresh token each time;
  // the record is left as it is.
  co_return NoGrant{};
}

// The record is read before it is cleared, because its refresh token is needed for the revocation.
// That comes last: it depends on the network, and this computer has let go of the connection by
// then even if the site can't be reached.
Task<void> disconnect_connector_client(ConnectorClient& client) {
  auto record = co_await read_connection_record(client.config().connection_file, client.config().token_keys);
  (void)co_await save_connection_record(client, std::nullopt);
  {
    auto lock = client.lock();
    client.state() = ConnectorClientState{};
  }
  if (record)
    co_await revoke_oauth_token(std::nullopt, client, text_or_json(*record, "refreshToken"),
                                text_or_json(*record, "clientId"));
}

}  // namespace ax
