// The machine test's own reach of the network and of ssh: the name
// look-up of the machine's host (6 s), the TCP connection to its SSH port
// (8 s) with the server's greeting (3 s more), and one ssh run with the
// test's arguments. Each ends when it has its answer, when its limit
// passes, or at once when the test is cancelled.
//
// Thread safety: free coroutines; each race runs on a strand of its own.
#pragma once

#include "machine_test/test_runner.hpp"

namespace ax {

// The first address of `host`, or ENOTFOUND ("getaddrinfo ENOTFOUND
// <host>", or the resolver's text), ETIMEOUT "DNS timed out", or the
// cancel (code "", "cancelled").
Task<std::expected<LookedUp, NetFailure>> look_up_for_test(std::string host, std::shared_ptr<MachineTest> test);

// EINVAL "not an address: <text>" without an attempt; ETIMEDOUT "connect
// timed out"; a connection error's io_error_name and text; the cancel.
// Connected: the connect time and the greeting's first line (bytes read
// as ISO 8859-1, trailing carriage returns dropped, 120 characters).
Task<std::expected<Connected, NetFailure>> connect_for_test(std::string address, std::uint16_t port,
                                                            std::shared_ptr<MachineTest> test);

// ssh_program() with the arguments as they are, standard input from
// nothing, the child killed at the limit or the cancel.
Task<TestSshRun> run_ssh_for_test(std::vector<std::string> args, std::chrono::milliseconds limit,
                                  std::shared_ptr<MachineTest> test);

// The greeting's first line from the bytes the server sent.
std::string greeting_line(std::string_view bytes);

}  // namespace ax
