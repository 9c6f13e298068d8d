/*
 * Sends OAuth forms to a token or revocation endpoint and reads the answers. A request's fields
 * and its client's credentials become one form body, and the answer becomes a JSON object whether
 * it came as JSON or as form text. Revoking uses the same sending step up to twice, for the
 * refresh token and then the access token, and ignores how each went.
 */
#include "connections/token_requests.hpp"

#include <chrono>

#include "common/encoding.hpp"
#include "common/http_client.hpp"
#include "connections/connection_vault.hpp"

namespace ax {

namespace {

constexpr std::chrono::seconds kTokenTimeLimit{30};

}  // namespace

std::string encode_form_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // A pair with an empty value is left out with its name: a=1, an empty b and c=2 give
    // "a=1&c=2".
    if (value.empty()) continue;
    if (!out.empty()) out += '&';
    out += form_encode_component(name);
    out += '=';
    out += form_encode_component(value);
  }
  return out;
}

Json read_token_answer_body(std::string_view body) {
  if (auto j = parse_lenient(body); j && j->is_object()) return std::move(*j);
  Json out = Json::object();
  if (body.empty()) return out;
  std::size_t start = 0;
  // The bound is `<=`, so a trailing "&" gives one more, empty piece: "a=1&" has size 4, `start`
  // reaches 4, and an empty key is added. `start` then becomes 5 and the loop ends.
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view piece = body.substr(start, end - start);
    const std::size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    auto n = percent_decode_form(name);
    auto v = percent_decode_form(value);
    // Text that can't be decoded is kept as it came. A name that appears twice keeps its last
    // value.
    const std::string key = n ? *n : std::string(name);
    out[key] = v ? *v : std::string(value);
    start = end + 1;
  }
  return out;
}

Task<Result<TokenFormAnswer>> post_token_form(TokenFormRequest request) {
  std::vector<std::pair<std::string, std::string>> form = request.fields;
  const std::string secret = request.client.clientSecret.value_or("");
  HttpRequest http;
  http.method = "POST";
  http.url = request.url;
  http.timeout = kTokenTimeLimit;
  // No redirect is followed: the form carries codes and secrets.
  http.redirect_origin = "";
  http.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  // A client with no secret, or an empty one, ends in the last branch whatever its method, and
  // sends its id alone.
  if (request.client.authMethod == "client_secret_post" && !secret.empty()) {
    form.emplace_back("client_id", request.client.clientId);
    form.emplace_back("client_secret", secret);
  } else if (request.client.authMethod == "client_secret_basic" && !secret.empty()) {
    // Both halves are encoded before joining, so a colon inside the id can't pass for the
    // separator: a:b becomes a%3Ab.
    const std::string pair =
        form_encode_component(request.client.clientId) + ":" + form_encode_component(secret);
    http.headers.emplace_back("Authorization", "Basic " + base64_encode(as_bytes(pair)));
  } else {
    form.emplace_back("client_id", request.client.clientId);
  }
  http.body = encode_form_pairs(form);
  auto answer = co_await shared_http_client().fetch(std::move(http));
  if (!answer) {
    if (answer.error().code == "timed_out") co_return fail("timed_out", "The service didn't answer in time.");
    co_return fail("unreachable", "The service can't be reached.");
  }
  TokenFormAnswer out;
  // The status isn't judged here, so the caller must look at it to tell a refusal from a grant.
  out.status = static_cast<std::uint16_t>(answer->status);
  out.body = read_token_answer_body(answer->body);
  co_return out;
}

Task<void> revoke_connection_tokens(const ConnectionVault& vault, Conn conn) {
  if (!conn.grant || !conn.grant->revocationEndpoint) co_return;
  // The reference holds over the awaits because `conn` is this coroutine's own copy. `vault` is
  // the caller's, who must keep it alive until the end.
  const Grant& grant = *conn.grant;
  if (grant.refreshToken) {
    TokenFormRequest refresh{*grant.revocationEndpoint,
                             {{"token", *grant.refreshToken}, {"token_type_hint", "refresh_token"}},
                             grant.client};
    (void)co_await post_token_form(std::move(refresh));
  }
  std::optional<std::string> access = grant.accessToken;
  if (!access) {
    if (auto cached = vault.cached_token(conn.id)) access = cached->token;
  }
  if (!access) co_return;
  TokenFormRequest revoke{*grant.revocationEndpoint, {{"token", *access}, {"token_type_hint", "access_token"}},
                          grant.client};
  (void)co_await post_token_form(std::move(revoke));
}

}  // namespace ax
