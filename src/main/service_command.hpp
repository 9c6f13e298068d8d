// The `service` sub-command: usage checks and the install/uninstall/status/
// unit words of the login service.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/blocking.hpp"

namespace ax {

Task<int> run_service_command(std::vector<std::string> rest);

// The port of `service install`: Unicode white space trimmed; empty → 0;
// an optional "+" or "-" then decimal digits with a value 0..65535 ("-0" is
// 0). nullopt for anything else.
std::optional<int> parse_install_port(std::string_view text);

// The port `service install` writes (and `service unit` prints when it is
// given no "--port" value): the "--port" value read with
// parse_install_port when there is one; else PORT when it is set (bytes
// that are not UTF-8 included), read as the host's start reads it (digits
// only, 0 to 65535; an empty PORT is port 0, a free port at each start);
// else 4630. A value that does not read gives the sentence of where it came
// from: "--port: a number from 0 to 65535", or PORT's own ("PORT: a number
// from 0 to 65535", as the host's start says).
std::expected<int, std::string> install_port(const std::optional<std::string>& option);

}  // namespace ax
