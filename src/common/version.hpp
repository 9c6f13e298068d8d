#pragma once

namespace ax {
// The host's version: printed by `version`, written into runtime.json and
// compared by the service checks.
inline constexpr const char* kVersion = "0.8.4";
}  // namespace ax
