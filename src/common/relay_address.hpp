// Where the maker's relay and team service is, and which request paths
// belong to this computer alone (never to screens that reach the host
// through the relay).
//
// Thread safety: reads the environment; the path patterns are compiled once
// and shared.
#pragma once

#include <string>
#include <string_view>

namespace ax {

// The service address used when PELORCAST_RELAY is not set.
inline constexpr std::string_view kBuiltinRelayBaseUrl = "https://relay.ambrodyn.com";

// PELORCAST_RELAY when it is set, valid text and not empty, else the
// built-in address; every trailing "/" removed.
std::string relay_base_url();

// The base with every trailing "/" removed, then "/v1/remote".
std::string relay_remote_url(std::string_view base);

// True for paths that only this computer may use: everything outside
// "/api/" and "/ws/" (the web client's files), and the account, agent,
// relay, pairing, devices, open-url and app APIs, opening files, the
// connector helpers and the secret headers. "/m/<machine>/<rest>" is
// judged by its rest. A query may follow the path.
bool is_relay_reserved_path(std::string_view path);

// Whether a path a screen sent through the relay may be replayed as it
// stands (before the reserved rule): it begins with "/", holds no "#",
// "\\", control character or white space anywhere, and its path part (before
// "?") has no "%", no "//" and no "." or ".." segment. What a client or
// server might fold away could otherwise carry it past the reserved rule.
bool is_relayable_path(std::string_view path);

// A path screens may open a relayed WebSocket on: "/ws/..." or
// "/m/<machine>/ws/...".
bool is_relay_socket_path(std::string_view path);

}  // namespace ax
