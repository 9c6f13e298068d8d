// How the parts of the host that reach other computers of the person get
// there through this computer's links to them (the agent-host registry,
// agent/agent_hosts.hpp, fills this at start-up): one request, or a pipe
// to a WebSocket, at a computer named by its relay host id. Both fail with
// the link's sentence and code (409 "not_paired" for a computer not paired
// here).
//
// Thread safety: the callables may be called from any thread, at once.
#pragma once

#include <functional>
#include <string>

#include "common/blocking.hpp"
#include "remote_kit/screen_link.hpp"

namespace ax {

struct LinkCallbacks {
  std::function<Task<remote_kit::LinkResult<remote_kit::LinkAnswer>>(std::string host_id,
                                                                     remote_kit::LinkRequest request)>
      request_host;
  std::function<Task<remote_kit::LinkResult<remote_kit::OpenedPipe>>(std::string host_id, std::string path)>
      open_pipe;
};

}  // namespace ax
