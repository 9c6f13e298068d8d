// How this computer names itself to people and to other devices.
// Thread safety: reads the environment and the system host name only.
#pragma once

#include <string>
#include <string_view>

namespace ax {

// PELORCAST_HOSTNAME when it is set and not empty; else the system's host
// name (read into 256 bytes up to the first zero byte, invalid UTF-8
// replaced); else "localhost" when the system gives none.
std::string device_host_name();

// A host name as devices show it: a trailing ".local" is removed when the
// name is at least 6 bytes long ("studio.local" -> "studio"; ".local" alone
// becomes empty; "local" stays).
std::string device_name(std::string_view host_name);

// device_name(device_host_name()).
std::string computer_name();

}  // namespace ax
