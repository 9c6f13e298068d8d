// Machines a data folder's host keeps whose ssh fails at once: ssh
// machines of the folder's device at 127.0.0.1 on a port nothing listens
// on (ssh: "Connection refused" before anything else), written into its
// sessions store before the host starts, and an ssh configuration of their
// own for PELORCAST_SSH_CONFIG, so that ssh reads nothing of this
// computer's. The device is the host's own (device.json, written by a
// first start).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "store/machine_rows.hpp"
#include "store/session_store.hpp"
#include "support/test_support.hpp"

namespace ax::test {

// `count` machines "Far 1", "Far 2", ... of `device` at `port` (a
// ReservedPort the caller holds); gives the ssh configuration to start the
// host with.
inline std::filesystem::path write_unreachable_machines(const std::filesystem::path& data, const std::string& device,
                                                        std::size_t count, std::uint16_t port) {
  auto store = open_session_store(data, device);
  if (!store) return {};
  for (std::size_t i = 1; i <= count; ++i) {
    Machine m;
    m.id = "ssh-far" + std::to_string(i);
    m.name = "Far " + std::to_string(i);
    m.kind = "ssh";
    m.device_id = device;
    m.target = "nobody@127.0.0.1";
    m.port = port;
    m.created_at = 1;
    put_machine_row(**store, m, false);
  }
  const std::filesystem::path config = data.parent_path() / "unreachable_ssh_config";
  write_text(config, "Host *\n  UserKnownHostsFile /dev/null\n  GlobalKnownHostsFile /dev/null\n");
  return config;
}

}  // namespace ax::test
