/*
 * Serves a connection's access token from the vault's memory cache and renews it at the token
 * endpoint when too little time is left. get_connection_access_token looks in the cache, takes the
 * refresh lock, looks again and only then reads the stored record, whose grant decides between a
 * refresh and the stored access token. A refresh ends with a new token cached, with the grant
 * removed, or with an error that changes nothing. Blocking vault work goes through run_blocking,
 * and each edit of the record first compares the stored refresh token with the one that was sent.
 */
#include "connections/access_tokens.hpp"

#include <charconv>
#include <cmath>

#include "common/text.hpp"
#include "common/time_text.hpp"
#include "connections/connection_catalog.hpp"
#include "connections/connection_store.hpp"
#include "connections/token_requests.hpp"

namespace ax {

namespace {

// One hour, assumed when the answer's expires_in is missing or can't be read as a number.
constexpr std::int64_t kDefaultLifetimeMs = 3600000;

bool is_text(const Json* value) { return value != nullptr && value->is_string(); }

// a + b, held inside the signed 64-bit range.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  // A sum overflows only when both operands have the same sign, so the sign of b alone tells which
  // end was passed.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// The server ended the grant: the record loses it, says why, and this
// computer is no longer among its holders; then the others learn it.
Task<void> end_grant(std::shared_ptr<ConnectionVault> vault, Conn conn, std::string sent_refresh,
                     std::string description) {
  std::string detail = description.empty() ? std::string() : " (" + description + ")";
  std::string sentence = connection_display_label(conn) + " ended this connection" + detail + ". Connect again.";
  const std::string device_id = vault->this_device().first;
  auto end = [vault, id = conn.id, sent_refresh, sentence, device_id] {
    // The edit runs on the record as stored now, not on conn, which was read before the request to
    // the token endpoint.
    return update_stored_connection(*vault, id, [&](Conn& c) {
      // A grant stored meanwhile (a reconnect) is not this one.
      if (!c.grant || c.grant->refreshToken != sent_refresh) return false;
      c.grant.reset();
      c.error = sentence;
      c.holders.erase(device_id);
      return true;
    });
  };
  std::optional<Conn> ended = co_await run_blocking(std::move(end));
  // With no ended record the cached token stays and nothing is published, since the token of a
  // newer grant may be cached by now.
  if (!ended) co_return;
  vault->forget_cached_token(ended->id);
  publish_connection(*vault, *ended, now_ms());
}

// The grant and its refresh token are dereferenced unchecked, so the caller must have tested both.
// It must also hold the refresh lock: two refreshes at once would send the same refresh token, and
// a server that rotates tokens may refuse the second.
Task<Result<std::optional<CachedToken>>> refresh_access_token(std::shared_ptr<ConnectionVault> vault, Conn conn) {
  const Grant& grant = *conn.grant;
  // A copy, because grant refers into conn, which is moved into end_grant, and the later
  // comparisons need exactly the token that was sent.
  const std::string sent = *grant.refreshToken;
  TokenFormRequest request{grant.tokenEndpoint,
                           {{"grant_type", "refresh_token"}, {"refresh_token", sent}, {"resource", grant.resource}},
                           grant.client};
  auto answer = co_await post_token_form(std::move(request));
  if (!answer) co_return std::unexpected(answer.error());
  const Json& body = answer->body;
  const Json* error = json_member(body, "error");
  const std::uint16_t status = answer->status;

  // Only a 4xx answer with this code ends the grant. Any other error, a 503 for instance, reaches
  // the failure at the end and leaves the grant for a later try.
  if (status >= 400 && status <= 499 && is_text(error) && error->get<std::string>() == "invalid_grant") {
    const Json* said = json_member(body, "error_description");
    std::string description = is_text(said) ? said->get<std::string>() : std::string();
    co_await end_grant(vault, std::move(conn), sent, std::move(description));
    co_return std::nullopt;
  }

  const Json* access = json_member(body, "access_token");
  if (status >= 200 && status <= 299 && is_text(access)) {
    const std::int64_t now = now_ms();
    const std::optional<double> lifetime = json_number_value(json_member(body, "expires_in"));
    // An expires_in of 3600 gives now + 3600000, and the cache serves that token for 3420 seconds
    // because of the 180000 ms margin. An expires_in of 120 still gives this caller a token, but
    // the next call refreshes again.
    CachedToken token{access->get<std::string>(),
                      lifetime ? expiry_after_seconds(now, *lifetime) : saturating_add(now, kDefaultLifetimeMs)};
    const Json* rotated = json_member(body, "refresh_token");
    if (is_text(rotated) && !rotated->get<std::string>().empty() && rotated->get<std::string>() != sent) {
      auto keep = [vault, id = conn.id, sent, fresh = rotated->get<std::string>()] {
        (void)update_stored_connection(*vault, id, [&](Conn& c) {
          // A reconnect during the request has stored another grant, and the token rotated from
          // the old one must not overwrite it.
          if (!c.grant || c.grant->refreshToken != sent) return false;
          c.grant->refreshToken = fresh;
          c.error.reset();
          return true;
        });
      };
      // Waited for before the token is handed out: the server may no longer accept the old refresh
      // token, so the new one has to reach the vault.
      co_await run_blocking(std::move(keep));
    }
    vault->cache_token(conn.id, token);
    co_return std::optional<CachedToken>(std::move(token));
  }

  const std::string reason = is_text(error) ? error->get<std::string>() : std::to_string(status);
  co_return fail("refresh_failed", connection_display_label(conn) + " didn't refresh the token (" + reason + ").");
}

}  // namespace

std::optional<CachedToken> cached_access_token(const ConnectionVault& vault, std::string_view connection_id,
                                               std::int64_t now_ms) {
  auto cached = vault.cached_token(std::string(connection_id));
  if (!cached) return std::nullopt;
  // An expiry far in the past or future cannot wrap the difference round.
  std::int64_t left = 0;
  const bool wrapped = __builtin_sub_overflow(cached->expires_at, now_ms, &left);
  // When the difference wraps, its value means nothing and only the order of the two times counts.
  // Otherwise exactly 180000 ms left is already too little, while 180001 is served.
  if (wrapped ? cached->expires_at < now_ms : left <= kTokenFreshMarginMs) return std::nullopt;
  return cached;
}

Task<Result<std::optional<CachedToken>>> get_connection_access_token(std::shared_ptr<ConnectionVault> vault,
                                                                     std::string connection_id) {
  if (auto cached = cached_access_token(*vault, connection_id, now_ms())) co_return cached;
  AsyncLock::Guard guard = co_await vault->refresh_lock().lock();
  // Another caller may have refreshed while this one waited.
  if (auto cached = cached_access_token(*vault, connection_id, now_ms())) co_return cached;
  auto find = [vault, connection_id] { return find_connection(*vault, connection_id); };
  std::optional<Conn> conn = co_await run_blocking(std::move(find));
  if (!conn || !conn->grant) co_return std::nullopt;
  const Grant& grant = *conn->grant;
  // A grant with both kinds of token is refreshed; its stored access token is not looked at.
  if (grant.refreshToken) co_return co_await refresh_access_token(vault, std::move(*conn));
  // A grant without a refresh token keeps its access token in the vault;
  // it is served as stored, without the cache or its margin.
  if (!grant.accessToken) co_return std::nullopt;
  if (!grant.expiresAt) co_return std::optional<CachedToken>(CachedToken{*grant.accessToken, kTokenNeverExpires});
  if (now_ms() < *grant.expiresAt)
    co_return std::optional<CachedToken>(CachedToken{*grant.accessToken, *grant.expiresAt});
  co_return std::nullopt;
}

std::string connection_display_label(const Conn& conn) {
  if (!conn.label.empty()) return conn.label;
  if (const Json* entry = find_catalog_service(conn.service)) return json_get_string_or_empty(*entry, "name");
  return conn.name;
}

std::optional<double> json_number_value(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
  if (value->is_null()) return 0.0;
  if (!value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return 0.0;
  double out = 0;
  // The whole text must be used up: "3600" gives 3600 and "1e3" gives 1000, but "3600s" stops at
  // the s and gives none. A leading plus sign isn't accepted either.
  auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), out);
  if (ec != std::errc() || end != trimmed.data() + trimmed.size()) return std::nullopt;
  return out;
}

std::int64_t expiry_after_seconds(std::int64_t now_ms, double seconds) {
  // The cut is made on milliseconds, not seconds: 1.9999 seconds becomes 1999 ms.
  const double ms = std::trunc(seconds * 1000.0);
  // Tested first because every comparison below is false for NaN, which would then reach the cast,
  // where the result is undefined.
  if (std::isnan(ms)) return now_ms;
  // 2^63 as a double: every double at or beyond it is out of range.
  constexpr double kLimit = 9223372036854775808.0;
  std::int64_t add = 0;
  // Casting a double outside the integer's range is undefined, so both ends are handled before the
  // cast. -2^63 itself fits, hence the strict comparison on the low side.
  if (ms >= kLimit) add = std::numeric_limits<std::int64_t>::max();
  else if (ms < -kLimit) add = std::numeric_limits<std::int64_t>::min();
  else add = static_cast<std::int64_t>(ms);
  return saturating_add(now_ms, add);
}

}  // namespace ax
