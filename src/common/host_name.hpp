// How this computer names itself to people and to other devices.
// Thread safety: reads the environment and the system host name; the
// macOS device name is worked out once (concurrent first callers wait for
// it).
#pragma once

#include <optional>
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

// What the system's computer-name program (macOS: scutil) answers to
// "--get ComputerName", white space trimmed at both ends; nullopt when it
// cannot start, ends with a status other than 0 or prints only white
// space. Standard input and error are the null device. Blocks while it runs.
std::optional<std::string> ask_computer_name(const std::string& program);

// The device name where `program` names the computer: its answer as it
// stands (no ".local" removed), else device_name(device_host_name()).
std::string device_name_asking(const std::string& program);

// This computer's device name. Linux: device_name(device_host_name()),
// read afresh each call. macOS: device_name_asking(scutil), worked out on
// first use and kept for the run.
std::string computer_name();

// The computer as the event service is told it: PELORCAST_HOSTNAME when it
// is set and not empty, else `device`.
std::string event_computer_name(std::string device);

}  // namespace ax
