// `ax-host forward <host-url> <port> [local]`: makes TCP port <port> of the
// computer of the host at <host-url> reachable on 127.0.0.1:<local> here
// (<port> unless given; 0: a free port). Every connection is carried over
// the host's /ws/port/<port> socket with the host's access token from
// PELORCAST_TOKEN. Prints "PELORCAST_FORWARD <local port>" once it listens,
// then runs until SIGINT (0), the end of standard input when
// PELORCAST_EXIT_WITH_STDIN is "1" (0), its listener's end (1), or the
// host refusing the token (1, saying so on standard error). A host that
// is not running or not reachable does not end it: the connections made
// meanwhile are closed, it says so once on standard error (with the
// address it tried and why) and each new connection tries the host
// again; after one got through, the next outage is said once too. Bad
// arguments print the usage line (2); a port it cannot listen on, the
// system's sentence (1).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/blocking.hpp"

namespace ax {

Task<int> run_forward_command(std::vector<std::string> args);

// The socket address of a host's /ws/port/<port>: the base without its
// trailing "/", its first "http" turned into "ws".
std::string forward_socket_url(std::string_view host_url, std::uint16_t port);

}  // namespace ax
