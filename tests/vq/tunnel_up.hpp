// The machine of the in-process tunnel tests, and its tunnel brought up
// before a test's first request.
#pragma once

#include <chrono>
#include <iostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/fake_machine_host.hpp"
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

// Until the machine's tunnel is up, at most `limit`. The tunnel's
// reconnect delays wait on the test's clock until the test lets them
// through; one that a failed try left here (a loaded machine can make the
// fake ssh slower to listen than the readiness checks wait) is let through
// at once, as the host would wait it out, so that try is made again. When
// it never comes up the failure names the tunnel's state and its last
// word, or why no tunnel was made.
inline ::testing::AssertionResult bring_tunnel_up(VqState& vq, std::string_view machine_id, DrivenClock& clock,
                                                  std::chrono::seconds limit = std::chrono::seconds(120)) {
  const Reach first = resolve_machine_reach(vq, machine_id, false);
  std::string failed;
  const bool up = poll_until(
      [&] {
        auto t = find_machine_tunnel(vq, machine_id);
        const TunnelView view = t ? t->view() : TunnelView{};
        if (view.state == TunnelState::up) return true;
        const int waiting = static_cast<int>(clock.longs().size());
        if (waiting > clock.released.get()) {
          failed = view.message.value_or("");
          std::cerr << "The tunnel to " << machine_id << " is tried again after: " << failed << "\n";
          clock.released.set(waiting);
        }
        return false;
      },
      limit);
  if (up) return ::testing::AssertionSuccess();
  auto t = find_machine_tunnel(vq, machine_id);
  if (!t)
    return ::testing::AssertionFailure() << "No tunnel to " << machine_id << " was made: " << first.message;
  const TunnelView view = t->view();
  return ::testing::AssertionFailure() << "The tunnel to " << machine_id << " did not come up in " << limit.count()
                                       << " s: state " << static_cast<int>(view.state) << ", "
                                       << view.message.value_or("no message") << " (a try before: " << failed << ")";
}

}  // namespace ax::test
