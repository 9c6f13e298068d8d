// A machine of the built host on the loopback sshd (support/loopback_sshd.hpp):
// the build the host copies there, and the machine's item in the host's
// list followed until it settles.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "support/test_support.hpp"
#include "vq/vq_host_fixture.hpp"

namespace ax::test {

// The built host without its debug sections, gzip-compressed, as the
// build for this machine's system.
inline void put_stripped_build(const std::filesystem::path& remote_dir, const std::filesystem::path& work) {
  std::filesystem::create_directories(remote_dir);
  auto made = run_program(
      {"sh", "-c",
       "strip --strip-debug -o \"$1/ax-host\" \"$2\" && gzip -c \"$1/ax-host\" > \"$3/ax-host-linux-x64.gz\"", "sh",
       work.string(), host_binary().string(), remote_dir.string()});
  ASSERT_EQ(made.code, 0) << made.err;
}

inline Json machine_item(VqHost& h, const std::string& id) {
  auto list = h.call("GET", "/api/vq/machines");
  for (const auto& item : list.body.value("machines", Json::array()))
    if (item.value("id", "") == id) return item;
  return nullptr;
}

// Polls the machine's item until its status is one of `ends`; gives the
// statuses and details seen on the way.
inline std::vector<std::string> follow_machine(VqHost& h, const std::string& id, const std::vector<std::string>& ends,
                                               std::chrono::seconds limit) {
  std::vector<std::string> seen;
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    Json item = machine_item(h, id);
    std::string word = item.is_object() ? item.value("status", "") : "";
    std::string detail = item.is_object() && item["detail"].is_string() ? item["detail"].get<std::string>() : "";
    std::string line = word + " " + detail;
    if (seen.empty() || seen.back() != line) seen.push_back(line);
    for (const auto& e : ends)
      if (word == e) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return seen;
}

}  // namespace ax::test
