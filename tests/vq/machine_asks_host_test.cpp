// The asks of a session of this computer, answered by the built host's own
// link to the session's stream (over loopback): the real `claude` calls the
// host's notify tool, its ask reaches the link, and the answer goes back.
#include <gtest/gtest.h>

#include <filesystem>

#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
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

// The real `claude` reads another session of the same scope through the
// host's read_session tool: its newest entries come as transcript text
// without those the host keeps for its own bookkeeping (`meta`), and `last`
// counts the others. Before, a meta entry showed as "User: ...".
TEST(MachineAsksOnTheHost, TheReadSessionToolLeavesTheBookkeepingEntriesOut) {
  if (!std::filesystem::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  test::ClaudeHost h(Json::array());
  const Session read = create_session_record(*h.store(), Json{{"title", "Earlier work"}, {"folder", h.work.string()}});
  ASSERT_FALSE(read.id.empty());
  append_session_entry(*h.store(), read.id,
                       {Json{{"uuid", "e1"}, {"kind", "user"}, {"content", "Fix the flaky build."}},
                        Json{{"uuid", "e2"}, {"kind", "assistant"}, {"content", "The cache was stale."}},
                        Json{{"uuid", "e3"}, {"kind", "user"}, {"meta", true}, {"content", "Bookkeeping zq7."}},
                        Json{{"uuid", "e4"}, {"kind", "user"}, {"meta", 1}, {"content", "More bookkeeping zq7."}}},
                       false);
  // The script names the session written above.
  h.api.emplace(h.dir.path(), Json{{"turns", Json::array({Json{{"text", {"Hi."}}},
                                                          Json{{"tool", "mcp__pcst__read_session"},
                                                               {"input", {{"id", read.id}, {"last", 2}}},
                                                               {"then", "Read it."}}})},
                                   {"plain", Json::array({Json{{"reply", "Title"}}})}});
  test::write_test_models(h.data, h.api->url());
  h.start({{"VQ_TOOL_ASK_MS", "60000"}});
  auto [id, host_id] = h.start_session("Start", "laptop-1");
  auto sent = h.call("POST", "/api/vq/sessions/" + id + "/messages", R"({"text":"what happened before?","device":"laptop-1"})");
  ASSERT_EQ(sent.status, 200) << sent.body << h.host->err();
  ASSERT_TRUE(test::poll_until([&] { return h.api_got("Earlier work"); }, 120s)) << h.host->err();
  EXPECT_TRUE(h.api_got("User: Fix the flaky build."));
  EXPECT_TRUE(h.api_got("Assistant: The cache was stale."));
  EXPECT_FALSE(h.api_got("zq7")) << "a bookkeeping entry was shown";
}

}  // namespace
}  // namespace ax
