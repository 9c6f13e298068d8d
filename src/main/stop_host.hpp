// The host's ordered stop, run once after serving has ended: what the
// sessions keep (quit notes or resume.json), then every long-lived service
// wound down in a fixed order, and the processes of the live runs put on
// the quit list for the caller to end. A service absent from the shared
// state skips its own step.
#pragma once

#include <memory>

namespace ax {

class SharedState;

void stop_host(const std::shared_ptr<SharedState>& state);

}  // namespace ax
