// The TCP ports that listen on this computer, with the program behind each
// where it can be found. On Linux: `ss -ltnpH` first (5 seconds at most),
// and when that gives nothing, a scan of /proc/net/tcp, /proc/net/tcp6 and
// the processes' descriptors. On macOS: `lsof -nP -iTCP -sTCP:LISTEN` (5
// seconds at most) and nothing else. What follows the gathering is the same
// on both.
//
// Thread safety: free functions; the patterns are compiled once and shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/blocking.hpp"
#include "common/json.hpp"

namespace ax {

struct ListeningPort {
  std::string address;  // as the source writes it; "*" for every address
  std::uint16_t port = 0;
  std::optional<std::string> command;
  std::optional<std::uint32_t> pid;
};

// One line of `ss -ltnpH`; nullopt when it names no address and port.
std::optional<ListeningPort> parse_ss_line(std::string_view line);

// One line of `lsof -nP -iTCP -sTCP:LISTEN` after its header: nullopt for a
// line of fewer than 9 columns or whose ninth (NAME) is not <address>:<port>
// (split at the last colon). "\x20" in the command column is a space; a PID
// column that is not a number leaves `pid` empty.
std::optional<ListeningPort> parse_lsof_line(std::string_view line);

// The lines of a whole `lsof` output after its header, in their order.
std::vector<ListeningPort> parse_lsof_output(std::string_view text);

// The listeners `program` (lsof, found on PATH) reports, in its order, the
// header line skipped. Never fails: a program that is missing, prints
// nothing or runs past 5 s (then ended) gives an empty list.
Task<std::vector<ListeningPort>> gather_lsof_listeners(std::string program = "lsof");

// The /proc scan. Never fails: whatever cannot be read is left out.
std::vector<ListeningPort> read_proc_listeners();

// Ports below 1024, the excluded ones and repeats (the first of a port wins)
// dropped, sorted by port: [{"port","address","command","pid"}...].
Json listening_ports_json(const std::vector<ListeningPort>& entries, const std::vector<std::uint16_t>& excluded);

// The whole listing; never fails (a source that gives nothing: []).
Task<Json> collect_listening_ports(std::vector<std::uint16_t> excluded);

}  // namespace ax
