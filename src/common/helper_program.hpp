// The small program that answers a session's claude for the host: the
// helper commands aws-creds, conn-hook and mcp-headers (src/helper/) without
// the host program's start. It is built and installed beside ax-host, and
// put beside the host on a machine (machines/machine_host.hpp); where it is
// missing, ax-host's own commands of those names stand in.
//
// Thread safety: a free function; it reads the file system.
#pragma once

#include <string>
#include <string_view>

namespace ax {

inline constexpr std::string_view kHelperProgramName = "ax-host-helper";

// kHelperProgramName beside this program when it is there and may be run,
// else this program itself (own_program_path_or_name).
std::string helper_program_path();

}  // namespace ax
