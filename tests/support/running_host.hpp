// The built host on a fresh data folder (no browser, its own Claude
// folder and home), with its port and access token once it is ready, and
// JSON requests to it over HTTP. The rigs of the route tests build on it.
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "support/host_process.hpp"
#include "support/test_support.hpp"

namespace ax::test {

// An answer of the host: its status and its body as JSON (a body that is
// not JSON as one string; status 0 when no answer came).
struct HostAnswer {
  int status = 0;
  Json body;
};

struct RunningHost {
  TempDir dir;
  std::filesystem::path data = dir / "data";
  std::unique_ptr<HostProcess> host;
  std::string token;

  // Starts at once, with the default environment.
  RunningHost() { start_host({}, std::chrono::seconds(30)); }
  // Starts when the test calls `start_host`, after writing into `data`.
  struct Later {};
  explicit RunningHost(Later) {}

  // The default environment (any port, no browser, this rig's data,
  // Claude and home folders) under `more`, whose entries win; through the
  // launcher when it names one. False when the host did not report ready
  // within `limit`.
  bool start_host(std::map<std::string, std::string> more = {},
                  std::chrono::seconds limit = std::chrono::seconds(60), const HostLauncher& launcher = {}) {
    std::filesystem::create_directories(data);
    more.emplace("PORT", "0");
    more.emplace("PELORCAST_NO_BROWSER", "1");
    more.emplace("PELORCAST_DATA_DIR", data.string());
    more.emplace("CLAUDE_CONFIG_DIR", (dir / "claude").string());
    more.emplace("HOME", dir.path().string());
    host = std::make_unique<HostProcess>(more, std::vector<std::string>{}, kHostUnsetByDefault, launcher);
    auto url = host->wait_ready(limit);
    if (!url) return false;
    token = url->substr(url->find("t=") + 2);
    return true;
  }

  // Starts the host as start_host does, under the slow-disk stand-in
  // (`more` gives its LD_PRELOAD, its DISK_HOLD_REMOVALS list `held` and
  // its SLOW_DISK_LOG `disk_log`), holds it at the removal of the file
  // named `name` and kills it there (SIGKILL): what it wrote before that
  // removal is on the disk, and the file is still there. `held` is empty
  // again after. False when the host did not come to that removal or did
  // not end.
  bool start_killed_at_removal(std::map<std::string, std::string> more, const std::filesystem::path& held,
                               const std::filesystem::path& disk_log, const std::string& name) {
    write_text(held, name + "\n");
    (void)start_host(std::move(more), std::chrono::seconds(0));
    const bool reached = poll_until([&] { return read_text(disk_log).find("held " + name) != std::string::npos; });
    host->signal(SIGKILL);
    const bool ended = host->wait_exit(std::chrono::seconds(60)).has_value();
    write_text(held, "");
    return reached && ended;
  }

  HostAnswer call(std::string_view method, std::string_view target, std::string_view body = {},
                  std::string_view headers = {}) {
    std::string extra = "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n";
    extra += headers;
    auto r = http_request(host->port(), method, target, body, extra, std::chrono::seconds(120));
    if (!r) return {};
    auto parsed = parse_lenient(r->body);
    return HostAnswer{r->status, parsed ? *parsed : Json(r->body)};
  }

  HostAnswer call_json(std::string_view method, std::string_view target, const Json& body,
                       std::string_view headers = {}) {
    const std::string text = dump_compact(body);
    return call(method, target, std::string_view(text), headers);
  }
};

}  // namespace ax::test
