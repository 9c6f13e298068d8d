// Who listens on a local TCP port: the check every program of ours makes
// before it sends the host's token to the port a runtime.json names (a
// stale file may name a port that another user's program holds now).
//
// Thread safety: free functions without state.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ax {

// The uid of the process listening on 127.0.0.1, 0.0.0.0, ::1 or :: at
// <port> (asked of the kernel's socket diagnostics; from /proc/net/tcp and
// tcp6 where those cannot be asked), nullopt when nothing listens there.
// A listener on any other address (another user's on a network address)
// never counts.
std::optional<unsigned> listener_uid(std::uint16_t port);
// The same over one table's text (its first line is the header).
std::optional<unsigned> listener_uid_in_table(std::string_view table, std::uint16_t port);

}  // namespace ax
