// The session routes of the built ax-host over HTTP, with the real
// `claude` and the stand-in Messages API.
#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "sessions_fixture.hpp"
#include "support/host_process.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace ax::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SessionsHost {
 public:
  explicit SessionsHost(const Json& turns) {
    for (const char* sub : {"home", "data", "work"}) fs::create_directories(dir / sub);
    api.emplace(dir.path(), turns);
    write_test_models(dir / "data", api->url());
    std::map<std::string, std::string> env{{"PORT", "0"},
                                           {"PELORCAST_DATA_DIR", (dir / "data").string()},
                                           {"HOME", (dir / "home").string()},
                                           {"PELORCAST_ACCOUNTS_FILE", (dir / "home" / "accounts.json").string()}};
    host.emplace(env, std::vector<std::string>{},
                 std::vector<std::string>{"PORT", "PELORCAST_SHELL", "PELORCAST_EXIT_WITH_STDIN",
                                          "PELORCAST_INSECURE_LAN", "PELORCAST_LAN", "CLAUDE_CONFIG_DIR"});
    auto url = host->wait_ready();
    if (!url) throw std::runtime_error("the host did not start: " + host->err());
    token = url->substr(url->find("?t=") + 3);
  }
  ~SessionsHost() {
    host->signal(SIGTERM);
    host->wait_exit(20s);
  }

  // {status, body as JSON}
  std::pair<int, Json> call(const std::string& method, const std::string& path, const Json& body = Json()) {
    std::string text = body.is_null() ? "" : dump_compact(body);
    std::string headers = "Authorization: Bearer " + token + "\r\n";
    if (!text.empty()) headers += "Content-Type: application/json\r\n";
    auto answer = http_request(host->port(), method, path, text, headers);
    if (!answer) return {0, Json()};
    auto parsed = parse_lenient(answer->body);
    return {answer->status, parsed.value_or(Json(answer->body))};
  }
  bool wait_state(const std::string& id, const std::string& state) {
    for (int i = 0; i < 600; ++i) {
      auto [status, body] = call("GET", "/api/sessions/" + id);
      if (status == 200 && body["run"].is_object() && body["run"]["state"] == state) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  TempDir dir;
  std::optional<FakeApi> api;
  std::optional<HostProcess> host;
  std::string token;
};

Json screen(Json body) {
  body["device"] = "screen-1";
  body["deviceName"] = "Laptop";
  return body;
}

TEST(SessionsHttp, CreateListSteerAndRelease) {
  SessionsHost h(Json::parse(R"([{"text":["Hel","lo"]}])"));
  std::string work = (h.dir / "work").string();
  EXPECT_EQ(h.call("POST", "/api/sessions", Json{{"cwd", "relative"}, {"prompt", "x"}}).second["error"], "bad_cwd");
  EXPECT_EQ(h.call("POST", "/api/sessions", Json{{"cwd", work}, {"prompt", " "}}).second,
            Json::parse(R"({"error":"no_prompt","message":"Say what the session should do."})"));

  auto [status, created] = h.call("POST", "/api/sessions", screen(Json{{"cwd", work}, {"prompt", "greet me"}}));
  ASSERT_EQ(status, 201) << created << h.host->err();
  std::string id = created["session"];
  ASSERT_TRUE(h.wait_state(id, "idle"));
  auto [list_status, list] = h.call("GET", "/api/sessions");
  ASSERT_EQ(list_status, 200);
  ASSERT_FALSE(list["sessions"].empty()) << list;
  EXPECT_EQ(list["sessions"][0]["id"], id);
  EXPECT_EQ(list["sessions"][0]["title"], "greet me");
  EXPECT_EQ(list["sessions"][0]["managed"]["state"], "idle");

  auto [other_status, other] =
      h.call("POST", "/api/sessions/" + id + "/messages", Json{{"text", "hi"}, {"device", "phone-22"}});
  EXPECT_EQ(other_status, 403);
  EXPECT_EQ(other["message"], "Laptop is steering this session. Take over to type here.");
  EXPECT_EQ(h.call("POST", "/api/sessions/" + id + "/release", screen(Json::object())).first, 200);
  for (int i = 0; i < 100 && h.call("GET", "/api/sessions/" + id).second["run"].is_object(); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  auto [late_status, late] = h.call("POST", "/api/sessions/" + id + "/messages", screen(Json{{"text", "more"}}));
  EXPECT_EQ(late_status, 409);
  EXPECT_EQ(late["message"], "Take over the session first.");
}

TEST(SessionsHttp, ApprovalOfABashCommand) {
  SessionsHost h(Json::parse(
      R"([{"tool":"Bash","input":{"command":"echo yes > allowed.txt","description":"Write"},"then":"Done."}])"));
  auto [status, created] =
      h.call("POST", "/api/sessions",
             screen(Json{{"cwd", (h.dir / "work").string()}, {"prompt", "write"}, {"agent", {{"permissionMode", "default"}}}}));
  ASSERT_EQ(status, 201) << created << h.host->err();
  std::string id = created["session"];
  std::string approval;
  for (int i = 0; i < 600 && approval.empty(); ++i) {
    Json run = h.call("GET", "/api/sessions/" + id).second["run"];
    if (run.is_object() && !run["approvals"].empty()) approval = run["approvals"][0]["id"];
    if (approval.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(approval.empty());
  std::string path = "/api/sessions/" + id + "/approvals/" + approval;
  EXPECT_EQ(h.call("POST", path, screen(Json{{"decision", "yes"}})).second, Json::parse(R"({"error":"bad_decision"})"));
  EXPECT_EQ(h.call("POST", path, screen(Json{{"decision", "allow"}})).first, 200);
  EXPECT_EQ(h.call("POST", path, screen(Json{{"decision", "allow"}})).second["error"], "answered");
  ASSERT_TRUE(h.wait_state(id, "idle"));
  EXPECT_EQ(read_text(h.dir / "work" / "allowed.txt"), "yes\n");
}

}  // namespace
}  // namespace ax
