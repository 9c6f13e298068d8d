/*
 * Checks the body of an add request, builds the connection record from it and puts it in the
 * vault. The service's kind picks one of two fillers: one secret with its domains, or headers that
 * each name a secret. The add then runs in a fixed order: check, free the body, revoke and forget
 * what is replaced, store, publish. The id ties these steps together, because a replacement takes
 * over the old one and the token cache is keyed by it.
 */
#include "connections/token_connection.hpp"

#include <re2/re2.h>

#include "common/text.hpp"
#include "common/time_text.hpp"
#include "connections/connection_catalog.hpp"
#include "connections/connection_store.hpp"
#include "connections/new_connection.hpp"
#include "connections/token_requests.hpp"
#include "secrets/secret_placeholders.hpp"
#include "secrets/secret_record.hpp"

namespace ax {

namespace {

Error refuse(std::string sentence) { return Error{"bad_connection", std::move(sentence)}; }

std::string body_secret_name(const Json& body) {
  return std::string(trim_unicode(json_get_string_or_empty(body, "secret")));
}

std::vector<std::string> catalog_domains(const Json& entry) {
  std::vector<std::string> out;
  if (const Json* d = json_member(entry, "domains"); d && d->is_array())
    for (const Json& item : *d)
      if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// The token API's secret and domains.
Status fill_token_api(Conn& conn, const Json& entry, const std::string& kind, const Json& body) {
  conn.auth = "api";
  conn.secret = body_secret_name(body);
  if (!is_valid_secret_name(conn.secret))
    return std::unexpected(refuse("Name the secret it uses (Settings → You → Your secrets)."));
  auto listed = normalize_secret_domains(json_member(body, "domains"));
  // Domains in the body win. A list that is missing, empty or fails to normalise gives way to the
  // catalogue's, and the next line refuses when those are empty too.
  conn.domains = listed && !listed->empty() ? std::move(*listed) : catalog_domains(entry);
  if (conn.domains.empty()) return std::unexpected(refuse("The domains it may be sent to (api.example.com)."));
  // A label already set is kept. Otherwise "api" takes the catalogue's name and "custom-api" its
  // first domain, which exists because an empty list was refused above.
  if (conn.label.empty()) conn.label = kind == "api" ? json_get_string_or_empty(entry, "name") : conn.domains.front();
  return {};
}

// The header connection's headers, each naming at least one secret.
Status fill_headers(Conn& conn, const Json& entry, const Json& body) {
  conn.auth = "header";
  std::map<std::string, std::string> headers;
  if (const Json* given = json_member(body, "headers"); given && given->is_object()) {
    for (auto it = given->begin(); it != given->end(); ++it) {
      // A value that isn't a string becomes empty text. It passes the size check, and
      // check_header_secrets refuses it below.
      std::string value = it.value().is_string() ? it.value().get<std::string>() : std::string();
      if (Status sendable = check_header_pair(it.key(), value); !sendable) return sendable;
      headers[it.key()] = std::move(value);
    }
  } else {
    const Json* token = json_member(entry, "token");
    if (!token || !token->is_object()) return std::unexpected(refuse("Name a header and the secret it uses."));
    const std::string secret = body_secret_name(body);
    if (!is_valid_secret_name(secret))
      return std::unexpected(refuse("Name the secret that holds the token (Settings → You → Your secrets)."));
    std::string value = json_get_string_or_empty(*token, "format");
    // The search resumes after the inserted text, because a secret's name may itself contain NAME.
    // With "Bearer {{secret:NAME}}" and the secret MY_NAME, the match at 16 is replaced and the
    // search goes on from 23; resuming at 16 would match again without end.
    for (std::size_t at = value.find("NAME"); at != std::string::npos; at = value.find("NAME", at + secret.size()))
      value.replace(at, 4, secret);
    headers[json_get_string_or_empty(*token, "header")] = std::move(value);
  }
  if (Status named = check_header_secrets(headers); !named) return named;
  conn.headers = std::move(headers);
  return {};
}

}  // namespace

Status check_header_pair(std::string_view name, std::string_view value) {
  static const RE2 kHeaderName("^[A-Za-z0-9-]{1,64}$");
  if (!RE2::FullMatch(name, kHeaderName) || value.size() > 2000)
    return std::unexpected(refuse("“" + std::string(name) + "” isn't a header Pelorcast can send."));
  return {};
}

Status check_header_secrets(const std::map<std::string, std::string>& headers) {
  if (headers.empty()) return std::unexpected(refuse("Name a header and the secret it uses."));
  for (const auto& [name, value] : headers) {
    auto names = find_secret_placeholders(value);
    if (!names) return std::unexpected(refuse(names.error().message));
    if (names->empty())
      return std::unexpected(refuse(name + ": write the token as {{secret:NAME}} — keep it as a secret first "
                                           "(Settings → You → Your secrets)."));
  }
  return {};
}

Result<TokenConnection> check_token_connection(const ConnectionVault& vault, const std::string& space,
                                               std::string_view space_name, const std::string& owner,
                                               const Json& body) {
  auto made = check_new_connection(space, space_name, owner, body);
  if (!made) return std::unexpected(made.error());
  TokenConnection out{std::move(*made), std::nullopt};
  Conn& conn = out.conn;
  // The dereference relies on check_new_connection having refused a service that has no catalogue
  // row.
  const Json& entry = *find_catalog_service(conn.service);
  const std::string kind = json_get_string_or_empty(entry, "kind");
  Status filled = kind == "api" || kind == "custom-api" ? fill_token_api(conn, entry, kind, body)
                                                        : fill_headers(conn, entry, body);
  if (!filled) return std::unexpected(filled.error());
  auto same = check_connection_name(vault, conn);
  if (!same) return std::unexpected(same.error());
  if (*same) {
    conn.id = (*same)->id;
    out.replaced = std::move(*same);
  }
  return out;
}

Task<Result<Conn>> add_token_connection(std::shared_ptr<ConnectionVault> vault, std::string space,
                                        std::string space_name, std::string owner, Json body,
                                        TreeBudget::Lease body_room) {
  // The lambda refers to this coroutine's own parameters, which live until it ends, so the
  // references hold while the check runs on the pool.
  auto check = [vault, &space, &space_name, &owner, &body] {
    return check_token_connection(*vault, space, space_name, owner, body);
  };
  Result<TokenConnection> checked = co_await run_blocking(std::move(check));
  // Done before the result is looked at, so a refused body is freed as well.
  let_tree_go(body, body_room);
  if (!checked) co_return std::unexpected(checked.error());
  if (checked->replaced) {
    // While the replaced record is still stored, with its cached token
    // under the id the new one takes over.
    co_await revoke_connection_tokens(*vault, *checked->replaced);
    // Must follow the revocation, which reads the cached token when the grant holds no access
    // token.
    vault->forget_cached_token(checked->replaced->id);
  }
  auto store = [vault, conn = std::move(checked->conn)]() mutable {
    // The lambda is mutable because it stamps its own copy, the one it stores, publishes and
    // returns.
    conn.connectedAt = now_ms();
    store_connection(*vault, conn);
    publish_connection(*vault, conn, now_ms());
    return conn;
  };
  co_return co_await run_blocking(std::move(store));
}

}  // namespace ax
