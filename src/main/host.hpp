// Running the host itself: start-up, serving until a stop request, and the
// ordered stop. Returns the exit status (0 orderly stop, 1 the server did not
// start, 2 a bad setting).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/blocking.hpp"

namespace ax {

Task<int> run_host();

// PORT: unset or empty gives 4630; else digits (an optional "+") from 0 to
// 65535; nullopt for anything else.
std::optional<std::uint16_t> read_port_setting(const std::optional<std::string>& value);

}  // namespace ax
