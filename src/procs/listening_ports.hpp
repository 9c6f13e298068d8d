// The TCP ports that listen on this computer, with the program behind each
// where it can be found: `ss -ltnpH` first (5 seconds at most), and when
// that gives nothing, a scan of /proc/net/tcp, /proc/net/tcp6 and the
// processes' descriptors.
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

// The /proc scan. Never fails: whatever cannot be read is left out.
std::vector<ListeningPort> read_proc_listeners();

// Ports below 1024, the excluded ones and repeats (the first of a port wins)
// dropped, sorted by port: [{"port","address","command","pid"}...].
Json listening_ports_json(const std::vector<ListeningPort>& entries, const std::vector<std::uint16_t>& excluded);

// The whole listing; never fails (a source that gives nothing: []).
Task<Json> collect_listening_ports(std::vector<std::uint16_t> excluded);

}  // namespace ax
