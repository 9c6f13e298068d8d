// Signed decisions: a paired screen's signed statement that the person
// decided to remove another screen.
//
// A token is "axd1." + base64url(JSON decision) + "." + base64url(r || s),
// an ECDSA P-256 / SHA-256 signature over "axd1." and the payload text, made
// with the screen's registered signing key. A decision is accepted once: its
// "<screen>:<nonce>" is remembered in the host state until it expires.
//
// Thread safety: may run for several requests at once; only the replay
// check takes the host state's lock.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "remote_kit/crypto.hpp"

namespace ax::remote_kit {

struct RemoteHost;

struct Decision {
  std::int64_t v = 1;
  std::string product;
  std::string host;
  std::string screen;
  std::string kind;
  std::string id;
  std::string decision;  // only "allow" lets the removal go ahead
  std::int64_t issued_at = 0;
  std::int64_t expires_at = 0;
  std::string nonce;
  Json extra;  // null or an object
};

enum class DecisionOutcome {
  malformed,
  bad_signature,
  wrong_product,
  wrong_host,
  wrong_screen,
  wrong_kind,
  wrong_id,
  ttl_too_long,
  not_yet_valid,
  expired,
  replayed,
  no_signing_key,
  unknown_screen,
};

std::string_view outcome_code_text(DecisionOutcome outcome);

inline constexpr std::size_t kSeenLimit = 10'000;

// Checks `token` from screen `screen_id` for removing `target_id`. On
// acceptance the decision is remembered and the host state saved.
std::expected<Decision, DecisionOutcome> verify_signed_decision(RemoteHost& host, std::string_view screen_id,
                                                                std::string_view token, std::string_view target_id);

}  // namespace ax::remote_kit
