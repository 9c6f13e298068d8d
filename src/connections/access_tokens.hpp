// The access tokens of this computer's OAuth connections: kept in memory
// only (the vault keeps the refresh token), served while they have more
// than three minutes left, otherwise renewed at the connection's token
// endpoint with its refresh token. A grant the authorization server ended
// ("invalid_grant") ends the connection here: its grant goes, its error
// says so, this computer leaves its holders and the record is published.
// A refresh token the server rotated is kept in the vault (not published).
//
// Every change is made to the stored record as it is at that moment, under
// the vault lock, and only when its grant is still the one that was used,
// so a settings change made meanwhile is kept.
//
// Thread safety: any number of callers at once; all refreshes of the host
// run one at a time under the vault's refresh lock, held across the
// request to the token endpoint (at most 30 s); no other lock is held
// across a wait.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "connections/connection_vault.hpp"

namespace ax {

// The expiry of a token that never runs out.
inline constexpr std::int64_t kTokenNeverExpires = std::numeric_limits<std::int64_t>::max();
// A cached token is served only with more than this left.
inline constexpr std::int64_t kTokenFreshMarginMs = 180000;

// The cached token for the connection when it has more than 180000 ms left
// at `now_ms`; none otherwise (the entry stays).
std::optional<CachedToken> cached_access_token(const ConnectionVault& vault, std::string_view connection_id,
                                               std::int64_t now_ms);

// A token with its expiry; none when this computer has no usable token
// (no such record, no grant, only an expired stored token, a grant the
// server ended); or a failure with the person's sentence: "The service
// can't be reached.", "The service didn't answer in time.", "<label>
// didn't refresh the token (<error or status>)." (code "refresh_failed").
// A failed refresh changes nothing.
Task<Result<std::optional<CachedToken>>> get_connection_access_token(std::shared_ptr<ConnectionVault> vault,
                                                                     std::string connection_id);

// The connection's label; else its catalogue entry's name (empty when the
// entry has none); else, without an entry, its name.
std::string connection_display_label(const Conn& conn);

// A JSON value read as a number (an `expires_in`): a number as it is, true
// 1, false 0, null 0, a text 0 when blank, else the decimal number it
// spells; none for a text that spells none, an array, an object or no
// value (nullptr).
std::optional<double> json_number_value(const Json* value);
// `now_ms` plus `seconds` × 1000, truncated toward zero; beyond the signed
// 64-bit range the nearest end of it; a value that is not a number adds 0.
std::int64_t expiry_after_seconds(std::int64_t now_ms, double seconds);

}  // namespace ax
