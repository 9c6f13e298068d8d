// Running the host itself: start-up, serving until a stop request, and the
// ordered stop. Returns the exit status (0 orderly stop, 1 the server did not
// start, 2 a bad setting).
//
// Start-up order: the child subreaper; the settings (the numbers PORT,
// PELORCAST_IO_THREADS, PELORCAST_SCREEN_OUTPUT_MB and
// PELORCAST_TUNNEL_RUNS_PER_SECOND, each within its range or the start
// stops with status 2 and the sentence naming it; PELORCAST_INSECURE_LAN
// or PELORCAST_LAN) and the data folder; the sweeps of what dead earlier
// starts left (processes, stale files, browsers); this start's runs record,
// the shared state and the device identity; start_host_server; the screens' streams; the
// cross-machine service (start_vq_service) once what an unstopped earlier
// run left of this computer's sessions is made true; the attention hooks,
// the port forwards, the run sources, the event link and the sync; the
// resume of sessions an update interrupted; then runtime.json and the ready
// line "PELORCAST_READY <start url>". It serves until SIGTERM, SIGINT or,
// with PELORCAST_EXIT_WITH_STDIN=1, the end of standard input (whose lines
// are the desktop app's), then runs stop_host and ends what is left on the
// quit list and the runs' marked children.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/blocking.hpp"
#include "common/env.hpp"

namespace ax {

Task<int> run_host();

// PORT, whose value out of this range stops the start.
inline constexpr NumberSetting kPortSetting{"PORT", 0, 65535};
// PORT: unset or empty gives 4630; else digits (nothing else) from 0 to
// 65535; nullopt for anything else.
std::optional<std::uint16_t> read_port_setting(const std::optional<std::string>& value);

}  // namespace ax
