// The machine of the in-process tunnel tests, and its tunnel brought up
// before a test's first request.
#pragma once

#include <string_view>

#include "support/test_support.hpp"
#include "vq/machine_reach.hpp"
#include "vq/vq_state.hpp"

namespace ax::test {

// An ssh machine "Box" this device ("here") keeps, at ann@box.
inline Machine box_machine(std::string id) {
  Machine box;
  box.id = std::move(id);
  box.kind = "ssh";
  box.device_id = "here";
  box.name = "Box";
  box.target = "ann@box";
  return box;
}

inline bool bring_tunnel_up(VqState& vq, std::string_view machine_id) {
  (void)resolve_machine_reach(vq, machine_id, false);
  return poll_until([&] {
    auto t = find_machine_tunnel(vq, machine_id);
    return t && t->view().state == TunnelState::up;
  });
}

}  // namespace ax::test
