// The host's ordered stop, run once after serving has ended: what the
// sessions keep (quit notes or resume.json), then every long-lived service
// wound down in a fixed order, and the processes of the live runs put on
// the quit list for the caller to end. A service absent from the shared
// state skips its own step.
#pragma once

#include <filesystem>
#include <memory>

#include "common/blocking.hpp"

namespace ax {

class SharedState;

Task<void> stop_host(std::shared_ptr<SharedState> state);

// What the working sessions keep, when the cross-machine service is there.
// Each session of this computer whose live run is mid-turn or has running
// background tasks becomes idle (its run ends with the host); while the
// desktop app is installing an update or restarting, its tasks are lost
// with "update" and it is remembered in `resume.json` (0600; the file is
// deleted when none is); on a plain quit its tasks are lost with "quit"
// and, when none was tracked, it gets the quit note. Blocks.
void keep_working_sessions(SharedState& state, const std::filesystem::path& data_dir);

}  // namespace ax
