// A running host for tests that drive the host's own MCP endpoints through
// the real claude against the stand-in Messages API.
#pragma once

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "sessions/sessions_fixture.hpp"
#include "support/fake_messages_api.hpp"
#include "support/fake_team_service.hpp"
#include "support/host_mcp_call.hpp"
#include "support/host_process.hpp"
#include "support/test_models.hpp"
#include "support/test_support.hpp"

namespace ax::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A running host whose runs use the real claude against the stand-in API.
struct ToolsHost {
  test::TempDir dir;
  fs::path work = dir / "work";
  fs::path claude_config = dir / "claude";
  std::optional<test::FakeApi> api;
  std::optional<test::HostProcess> host;
  std::string token;
  std::map<std::string, std::string> env;  // the host's, kept for a restart

  // `spaces`: where the stand-in API's profile may be used; `prepare` is
  // given the data folder before the host starts.
  explicit ToolsHost(const Json& turns, std::map<std::string, std::string> more = {},
                     const Json& spaces = Json::array({"personal"}),
                     const std::function<void(const fs::path&)>& prepare = {}) {
    for (const fs::path& p : {work, claude_config, dir / "home", dir / "data"}) fs::create_directories(p);
    api.emplace(dir.path(), turns);
    test::write_test_models(dir / "data", api->url());
    Json models = Json::parse(test::read_text(dir / "data" / "models.json"));
    models["profiles"][0]["spaces"] = spaces;
    test::write_text(dir / "data" / "models.json", dump_compact(models));
    more.emplace("PORT", "0");
    more.emplace("PELORCAST_DATA_DIR", (dir / "data").string());
    more.emplace("HOME", (dir / "home").string());
    more.emplace("CLAUDE_CONFIG_DIR", claude_config.string());
    more.emplace("PELORCAST_ACCOUNTS_FILE", (dir / "home" / "accounts.json").string());
    more.emplace("PELORCAST_NO_BROWSER", "1");
    env = std::move(more);
    if (prepare) prepare(dir / "data");
    start_host();
  }
  // A new host on the same folders, after the last one ended.
  void start_host() {
    host.reset();
    host.emplace(env);
    auto url = host->wait_ready(30s);
    if (!url) throw std::runtime_error("the host did not start: " + host->err());
    token = url->substr(url->find("t=") + 2);
  }
  ~ToolsHost() {
    host->signal(SIGTERM);
    host->wait_exit(20s);
  }
  std::pair<int, Json> call(const std::string& method, const std::string& path, const Json& body = Json()) {
    return test::call_host_api(host->port(), token, method, path, body);
  }
  // A new session in the work folder, idle after its first turn.
  std::string start_session(Json extra = Json::object()) {
    Json body = extra;
    body["cwd"] = work.string();
    body["prompt"] = "hello";
    body["device"] = "screen-1";
    body["deviceName"] = "Laptop";
    auto [status, created] = call("POST", "/api/sessions", body);
    if (status != 201) throw std::runtime_error("no session: " + dump_compact(created) + host->err());
    std::string id = created["session"];
    if (!test::wait_host_run_state(host->port(), token, id, "idle")) throw std::runtime_error("no idle run");
    return id;
  }
  void say(const std::string& id, const std::string& text) {
    auto [status, sent] = call("POST", "/api/sessions/" + id + "/messages",
                               Json{{"text", text}, {"device", "screen-1"}, {"deviceName", "Laptop"}});
    if (status != 200) throw std::runtime_error("not sent: " + dump_compact(sent));
  }
  // The run token of the (only) live run, from its MCP file.
  std::string run_token() { return test::live_run_token(dir / "data"); }
  // One tools/call on the live run's endpoint: its result.
  Json tool_call(const std::string& name, const Json& args) {
    return test::host_mcp_tool_call(host->port(), run_token(), name, args);
  }
  // Whether a request the stand-in API got holds `text`.
  bool api_saw(const std::string& text) {
    for (const Json& r : api->requests())
      if (dump_compact(r["body"]).find(text) != std::string::npos) return true;
    return false;
  }
};

// The person connects team t1's Vellichord: the team site stand-in signs
// them in as a member of t1 and its sign-in page is browsed as they would.
inline void connect_team_vellichord(ToolsHost& h, FakeTeamService& site) {
  site.configure_oauth(Json::parse(R"({"claims": {"team": "t1"}})"));
  auto [status, started] = h.call("POST", "/api/connectors/t1/vellichord/connect", Json::object());
  ASSERT_EQ(status, 200) << started;
  auto page = FakeTeamService::browse(started.value("url", ""));
  ASSERT_TRUE(page && page->status == 200) << (page ? page->body : "no page");
}

}  // namespace ax::test
