// The built host on a fresh data folder (no browser, its own Claude
// folder and home), with its port and access token once it is ready.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "support/host_process.hpp"
#include "support/test_support.hpp"

namespace ax::test {

struct RunningHost {
  TempDir dir;
  std::unique_ptr<HostProcess> host;
  std::string token;

  RunningHost() {
    std::map<std::string, std::string> env{{"PORT", "0"},
                                           {"PELORCAST_NO_BROWSER", "1"},
                                           {"PELORCAST_DATA_DIR", (dir / "data").string()},
                                           {"CLAUDE_CONFIG_DIR", (dir / "claude").string()},
                                           {"HOME", dir.path().string()}};
    host = std::make_unique<HostProcess>(env);
    auto url = host->wait_ready(std::chrono::seconds(30));
    if (url) token = url->substr(url->find("t=") + 2);
  }
};


}  // namespace ax::test
