// The `service` sub-command: usage checks and the install/uninstall/status/
// unit words of the login service.
#pragma once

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

}  // namespace ax
