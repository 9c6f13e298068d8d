// The asks of a session of this computer, answered by the built host's own
// link to the session's stream (over loopback): the real `claude` calls the
// host's notify tool, its ask reaches the link, and the answer goes back.
#include <gtest/gtest.h>

#include <filesystem>

#include "vq/claude_host.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

TEST(MachineAsksOnTheHost, TheLinkAnswersANotifyAskOfTheRealClaude) {
  if (!std::filesystem::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  test::ClaudeHost h(Json{
      {"turns", Json::parse(R"([{"text":["Hi."]},
        {"tool":"mcp__pcst__notify","input":{"title":"Build done","body":"All green."},"then":"Told them."}])")},
      {"plain", Json::array({Json{{"reply", "Title"}}})}});
  h.start({{"VQ_TOOL_ASK_MS", "60000"}});
  auto [id, host_id] = h.start_session("Start", "laptop-1");
  auto sent = h.call("POST", "/api/vq/sessions/" + id + "/messages", R"({"text":"tell me when it is done","device":"laptop-1"})");
  ASSERT_EQ(sent.status, 200) << sent.body << h.host->err();
  EXPECT_TRUE(test::poll_until([&] { return h.api_got("Sent to the person's devices."); }, 120s)) << h.host->err();
}

}  // namespace
}  // namespace ax
