/*
 * Checks a signed decision token for one screen and yields either the decoded decision or the
 * first reason for refusal. Control runs from a locked snapshot of host state, through token
 * splitting, Base64url decoding and strict JSON parsing, to the signature check and then the
 * field, time and replay checks. The host's mutex guards the screens, the registration and the
 * list of seen nonces; it is taken twice and is not held during decoding or signature
 * verification. An accepted token is recorded as seen, so the call changes host state.
 */
#include "remote_kit/decision.hpp"

#include <algorithm>

#include "remote_kit/host.hpp"

namespace ax::remote_kit {

namespace {

constexpr std::string_view kPrefix = "axd1.";
constexpr std::size_t kMaxToken = 16'384;
// Times must lie within ±2^53, so subtracting two of them stays within ±2^54 and cannot overflow a
// signed 64-bit integer.
constexpr std::int64_t kTimeBound = std::int64_t{1} << 53;
constexpr std::int64_t kClockSkewMs = 60'000;

// The eleven members, by name or by position.
std::optional<Decision> read_decision(const Json& v) {
  // The order is part of the format: an array payload is read by these positions, so index 7 is
  // the issue time in both forms.
  static constexpr const char* kNames[] = {"v",    "product",  "host",     "screen",    "kind", "id",
                                           "decision", "issuedAt", "expiresAt", "nonce", "extra"};
  // These point into v and are valid only while it lives; the returned Decision holds its own
  // copies.
  const Json* at[11] = {};
  for (std::size_t i = 0; i < 11; ++i) {
    if (v.is_object()) {
      auto it = v.find(kNames[i]);
      if (it == v.end()) return std::nullopt;
      at[i] = &*it;
    } else {
      // A short array is refused, while elements past the eleventh are ignored, as are unknown
      // names in an object.
      if (i >= v.size()) return std::nullopt;
      at[i] = &v[i];
    }
  }
  auto text = [&](std::size_t i, std::string& out) {
    if (!at[i]->is_string()) return false;
    out = at[i]->get<std::string>();
    return true;
  };
  Decision d;
  // The type is tested here because the later get<double>() would throw on a value that is not a
  // number.
  if (!at[0]->is_number()) return std::nullopt;
  auto issued = json_i64(*at[7]);
  auto expires = json_i64(*at[8]);
  if (!issued || !expires) return std::nullopt;
  if (!text(1, d.product) || !text(2, d.host) || !text(3, d.screen) || !text(4, d.kind) || !text(5, d.id) ||
      !text(6, d.decision) || !text(9, d.nonce))
    return std::nullopt;
  // Format version 1 only; "extra" is free data but must be null or an object.
  if (at[0]->get<double>() != 1.0) return std::nullopt;
  if (!at[10]->is_null() && !at[10]->is_object()) return std::nullopt;
  if (*issued < -kTimeBound || *issued > kTimeBound || *expires < -kTimeBound || *expires > kTimeBound)
    return std::nullopt;
  d.v = 1;
  d.issued_at = *issued;
  d.expires_at = *expires;
  d.extra = *at[10];
  return d;
}

}  // namespace

std::string_view outcome_code_text(DecisionOutcome outcome) {
  switch (outcome) {
    case DecisionOutcome::malformed: return "malformed";
    case DecisionOutcome::bad_signature: return "bad_signature";
    case DecisionOutcome::wrong_product: return "wrong_product";
    case DecisionOutcome::wrong_host: return "wrong_host";
    case DecisionOutcome::wrong_screen: return "wrong_screen";
    case DecisionOutcome::wrong_kind: return "wrong_kind";
    case DecisionOutcome::wrong_id: return "wrong_id";
    case DecisionOutcome::ttl_too_long: return "ttl_too_long";
    case DecisionOutcome::not_yet_valid: return "not_yet_valid";
    case DecisionOutcome::expired: return "expired";
    case DecisionOutcome::replayed: return "replayed";
    case DecisionOutcome::no_signing_key: return "no_signing_key";
    case DecisionOutcome::unknown_screen: return "unknown_screen";
  }
  // Reached only if the argument holds a value outside the listed enumerators.
  return "malformed";
}

std::expected<Decision, DecisionOutcome> verify_signed_decision(RemoteHost& host, std::string_view screen_id,
                                                                std::string_view token, std::string_view target_id) {
  using enum DecisionOutcome;
  auto refuse = [](DecisionOutcome o) { return std::unexpected(o); };

  std::optional<std::string> signing_text;
  std::string relay_id;
  bool known = false;
  {
    // Copies are taken under the lock so that the slower decoding and verification below can run
    // without it.
    std::lock_guard lock(host.state.mutex);
    const auto& state = host.state.value;
    for (const auto& s : state.screens) {
      if (s.id != screen_id) continue;
      known = true;
      signing_text = s.signing_key;
      break;
    }
    if (state.registration) relay_id = state.registration->host_id;
  }
  if (!known) return refuse(unknown_screen);
  // An absent key and one that fails to decode end in the same outcome.
  KitResult<Bytes> signing_key = signing_text ? decode_base64url(*signing_text) : kit_fail("none");
  if (!signing_key) return refuse(no_signing_key);
  std::int64_t now = host.now();

  if (token.size() < kPrefix.size() || token.size() > kMaxToken || !token.starts_with(kPrefix)) return refuse(malformed);
  std::string_view rest = token.substr(kPrefix.size());
  std::size_t dot = rest.find('.');
  // Exactly one dot may follow the prefix, and the payload before it must not be empty.
  if (dot == std::string_view::npos || dot == 0 || rest.find('.', dot + 1) != std::string_view::npos)
    return refuse(malformed);
  std::string_view payload_text = rest.substr(0, dot);
  auto payload = decode_base64url(payload_text);
  auto signature = decode_base64url(rest.substr(dot + 1));
  if (!payload || !signature) return refuse(malformed);
  auto json = parse_strict(as_text(*payload), {.root = JsonRoot::object_or_array});
  if (!json) return refuse(malformed);
  auto decision = read_decision(*json);
  if (!decision) return refuse(malformed);

  // The signature covers the prefix and the still-encoded payload, not the decoded JSON. For
  // "axd1.AAA.BBB" that is the first 5 + 3 = 8 characters, "axd1.AAA".
  std::string_view signed_bytes = token.substr(0, kPrefix.size() + payload_text.size());
  if (!verify_p256_signature(*signing_key, as_bytes(signed_bytes), *signature)) return refuse(bad_signature);

  if (decision->product != host.config.product) return refuse(wrong_product);
  if (decision->host != relay_id) return refuse(wrong_host);
  if (decision->screen != screen_id) return refuse(wrong_screen);
  if (decision->kind != "remote.revoke") return refuse(wrong_kind);
  if (decision->id != target_id) return refuse(wrong_id);
  std::int64_t lifetime = decision->expires_at - decision->issued_at;
  // The sign test comes first, so the cast only sees positive values; a zero or negative lifetime
  // also reports ttl_too_long.
  if (lifetime <= 0 || static_cast<std::uint64_t>(lifetime) > host.config.decision_max_age_ms) return refuse(ttl_too_long);
  // Clock skew is allowed on the issue time only. With now at 1,000,000, an issue time of
  // 1,060,000 passes and 1,060,001 is refused, while an expiry equal to now is already too late.
  if (decision->issued_at > now + kClockSkewMs) return refuse(not_yet_valid);
  if (decision->expires_at <= now) return refuse(expired);

  {
    // Lookup and insertion share one lock, so two concurrent calls with the same nonce cannot both
    // find it unused. Coming last, this step leaves no record of tokens refused earlier.
    std::lock_guard lock(host.state.mutex);
    auto& seen = host.state.value.seen;
    // Uses the same boundary as the expiry check, so an entry is dropped only once its decision
    // would be refused as expired.
    std::erase_if(seen, [&](const Seen& s) { return s.exp <= now; });
    // Nonces are scoped by screen, so equal nonces for two different screens do not collide.
    std::string key = std::string(screen_id) + ":" + decision->nonce;
    if (std::any_of(seen.begin(), seen.end(), [&](const Seen& s) { return s.key == key; })) return refuse(replayed);
    seen.push_back(Seen{std::move(key), decision->expires_at});
    if (seen.size() > kSeenLimit) seen.erase(seen.begin());
  }
  save_host_state(host);
  return std::move(*decision);
}

}  // namespace ax::remote_kit
