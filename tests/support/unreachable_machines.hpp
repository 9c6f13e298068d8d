// Machines a data folder's host keeps whose ssh fails at once: ssh
// machines of the folder's device at 127.0.0.1 on a port nothing listens
// on (ssh: "Connection refused" before anything else), written into its
// sessions store before the host starts, and an ssh configuration of their
// own for PELORCAST_SSH_CONFIG, so that ssh reads nothing of this
// computer's. The device is the host's own (device.json, written by a
// first start).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "store/machine_rows.hpp"
#include "store/session_store.hpp"
#include "support/test_support.hpp"

namespace ax::test {

// A loopback port the system gave a listener, let go at once: nothing
// listens there afterwards.
inline std::uint16_t closed_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// `count` machines "Far 1", "Far 2", ... of `device`; gives the ssh
// configuration to start the host with.
inline std::filesystem::path write_unreachable_machines(const std::filesystem::path& data, const std::string& device,
                                                        std::size_t count) {
  const std::uint16_t port = closed_loopback_port();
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
