// The event tools on the real road: the real `claude` of a session in a
// space where LumenPost is connected calls them on the host's MCP server,
// the ask goes round the session's watcher and the event service's answers
// come back to the model; once the connector says disconnected every one
// of them is refused with the not-connected sentence.
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "support/fake_lumenpost.hpp"
#include "support/fake_team_service.hpp"
#include "vq/claude_host.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::poll_until;

// Also what a lookup of a tool without a result gives, as `operator[]` of the map inserts this
// default: empty text and no error.
struct ToolResult {
  std::string text;
  bool error = false;
};

// The tool results the model was sent in the request after the person's
// message `since`, by tool name.
std::map<std::string, ToolResult> tool_results(const Json& request, const std::string& since) {
  // A tool_result block carries only the id of its call, so the names are gathered from the
  // tool_use blocks, which come earlier in the conversation.
  std::map<std::string, std::string> names;  // tool_use id -> name
  std::map<std::string, ToolResult> out;
  bool after = false;
  // A request that isn't there yet gives an empty map rather than an exception from `value`, so a
  // poll can simply ask again.
  if (!request.is_object()) return out;
  for (const Json& message : request.value("messages", Json::array())) {
    const Json& content = message.contains("content") ? message["content"] : Json();
    // The content is searched as dumped JSON, so a plain string and a list of blocks are both
    // matched. Clearing here drops the results of earlier turns, which each request repeats; if
    // several user messages hold the text, the last one counts.
    if (message.value("role", "") == "user" && content.dump().find(since) != std::string::npos) {
      after = true;
      out.clear();
    }
    if (!after || !content.is_array()) continue;
    for (const Json& block : content) {
      if (block.value("type", "") == "tool_use") names[block.value("id", "")] = block.value("name", "");
      if (block.value("type", "") != "tool_result") continue;
      ToolResult result;
      result.error = block.value("is_error", false);
      const Json& body = block.contains("content") ? block["content"] : Json();
      // A result's content is either one string or a list of parts; the texts of the parts are
      // joined, and a part without text adds nothing.
      if (body.is_string()) result.text = body.get<std::string>();
      if (body.is_array())
        for (const Json& part : body) result.text += part.value("text", "");
      // When a tool ran twice in the turn, its later result replaces the earlier one.
      out[names[block.value("tool_use_id", "")]] = result;
    }
  }
  return out;
}

// Nests the steps into one script: with steps a and b and the last text "Done." it gives {tool a,
// then {tool b, then "Done."}}. Without steps it is just the last text.
Json chain(const std::vector<std::pair<std::string, Json>>& steps, const std::string& last) {
  Json then = last;
  // Goes backwards because each step has to contain the one that follows it.
  for (auto it = steps.rbegin(); it != steps.rend(); ++it)
    then = Json{{"tool", "mcp__pcst__" + it->first}, {"input", it->second}, {"then", then}};
  return then;
}

TEST(EventToolsOnTheHost, TheRealClaudeUsesTheToolsAndIsRefusedOnceDisconnected) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  test::FakeTeamService site;
  test::FakeLumenpost events;
  // The cancel's id is fixed in advance, so it counts on the subscribe getting sub-1. That holds
  // because the wait's own answer is scripted below with the id w-9.
  const Json working = chain({{"event_sources", Json::object()},
                              {"event_wait", {{"commit", "1a2b3c4d"}}},
                              {"event_subscribe", {{"kinds", {"push"}}, {"perHour", 4}}},
                              {"event_list", Json::object()},
                              {"event_cancel", {{"id", "sub-1"}}}},
                             "All five ran.");
  const Json refused = chain({{"event_sources", Json::object()},
                              {"event_types", Json::object()},
                              {"event_events", Json::object()},
                              {"event_wait", {{"commit", "1a2b3c4d"}}},
                              {"event_subscribe", {{"kinds", {"push"}}}},
                              {"event_list", Json::object()},
                              {"event_cancel", {{"id", "sub-1"}}}},
                             "All seven refused.");
  // The turns are used up in order: "Ready." for the message that starts the session, then the
  // five calls for the first turn and the seven for the second.
  const Json turns = Json{{"turns", Json::array({Json{{"text", {"Ready."}}}, working, refused})},
                          {"plain", Json::array({Json{{"reply", "A title"}}})}};
  test::ClaudeHost h(turns);
  h.sign_in("u-1");
  h.start({{"AMBRODYN_SITE", site.url()}, {"PELORCAST_LUMENPOST_URL", events.url()}, {"VQ_TOOL_ASK_MS", "60000"}});

  auto connect = h.call("POST", "/api/connectors/personal/lumenpost/connect", "{}");
  ASSERT_EQ(connect.status, 200) << connect.body;
  auto page = test::FakeTeamService::browse(connect.body["url"]);
  ASSERT_TRUE(page && page->status == 200) << h.host->err();
  // The list is searched as text, so no other connector may be connected in this test: this poll
  // and the opposite one further down would then tell nothing about LumenPost.
  ASSERT_TRUE(poll_until([&] {
    return h.call("GET", "/api/connectors?space=personal").body.dump().find("\"connected\":true") != std::string::npos;
  }));
  events.seed(Json{{"space", "personal"},
                   {"sources", Json::array({Json{{"id", "src-1"},
                                                 {"name", "acme/web"},
                                                 {"platform", "github"},
                                                 {"connected", true},
                                                 {"received", Json::parse(R"([{"type":"push","kind":"push","n":3}])")}}})}});
  // The "resolved" event makes the tool say that the wait is already answered instead of that it
  // goes on. The commit 1a2b3c4d comes back in that sentence cut to seven characters, 1a2b3c4.
  const Json answered = Json::parse(R"({"subscription":{"id":"w-9","kind":"wait","expiresAt":1790000000000,
    "wait":{"commit":"1a2b3c4d"}},"resolved":"e-7","paused":null})");
  events.script("/v1/personal/subscriptions", Json::array({Json{{"status", 201}, {"json", answered}}}), "POST");

  auto [id, host_id] = h.start_session("Start", "laptop-1");
  auto sent = h.call("POST", "/api/vq/sessions/" + id + "/messages", R"({"text":"first-turn-5c1","device":"laptop-1"})");
  ASSERT_EQ(sent.status, 200) << sent.body << h.host->err();
  // The cancel is the last call of the chain, so once its text has reached the model, the four
  // results before it are in the same conversation.
  ASSERT_TRUE(poll_until([&] { return h.api_got("Cancelled sub-1."); }, 180s)) << h.host->err();
  auto results = tool_results(h.api_request_with("Cancelled sub-1."), "first-turn-5c1");
  EXPECT_NE(results["mcp__pcst__event_sources"].text.find(
                "- src-1 · \"acme/web\" · github · connected · sent in 7 days: push ×3 (kind push) — use types "
                "[\"push\"] or kinds [\"push\"]"),
            std::string::npos)
      << results["mcp__pcst__event_sources"].text;
  EXPECT_EQ(results["mcp__pcst__event_wait"].text,
            "Wait w-9 (the run of commit 1a2b3c4) is already answered (e-7): its lines come into this session at your "
            "next step (or as a new turn if this one ends first).");
  // Only the parts around the end time are compared, as that time differs from run to run.
  EXPECT_NE(results["mcp__pcst__event_subscribe"].text.find(
                "Subscribed (sub-1): kind push. Each matching event is put into this session until "),
            std::string::npos)
      << results["mcp__pcst__event_subscribe"].text;
  EXPECT_NE(results["mcp__pcst__event_subscribe"].text.find("(at most 4 wakes an hour for this subscription;"),
            std::string::npos);
  // The heading has to be followed directly by sub-1, so an answered wait w-9 listed before it
  // would fail here.
  EXPECT_NE(results["mcp__pcst__event_list"].text.find(
                "This session's waits and subscriptions:\n- sub-1 · subscription · kind push · until "),
            std::string::npos)
      << results["mcp__pcst__event_list"].text;
  EXPECT_FALSE(results["mcp__pcst__event_cancel"].error);
  const auto subscribed = events.requests("/v1/personal/subscriptions");
  ASSERT_FALSE(subscribed.empty());
  // `rfind` with position 0 looks at the start only, so this is a prefix check.
  EXPECT_EQ(subscribed[0]["headers"]["authorization"].get<std::string>().rfind("Bearer ", 0), 0u);
  EXPECT_EQ(events.requests("/v1/personal/subscriptions/sub-1").back()["method"], "DELETE");

  // The connector says disconnected (its connection is gone from under
  // the host, so the session still has the tools): every tool is refused,
  // and nothing reaches the service.
  const fs::path connection = h.data / "connectors" / "personal.lumenpost.json";
  // Removing a path that doesn't exist is no error, so a wrong file name would otherwise show only
  // as a poll that runs out.
  ASSERT_TRUE(fs::exists(connection));
  fs::remove(connection);
  ASSERT_TRUE(poll_until([&] {
    return h.call("GET", "/api/connectors?space=personal").body.dump().find("\"connected\":true") == std::string::npos;
  }));
  // Counted over all paths, after the connection is gone and before the second turn, so that a
  // single request by a refused tool shows at the end.
  const std::size_t asked = events.requests().size();
  sent = h.call("POST", "/api/vq/sessions/" + id + "/messages", R"({"text":"second-turn-7f3","device":"laptop-1"})");
  ASSERT_EQ(sent.status, 200) << sent.body << h.host->err();
  // The conversation still holds the first turn's event_cancel result. Reading from the second
  // message on keeps that one out; otherwise the poll would end at once with old results.
  auto second_turn = [&] { return tool_results(h.api_request_with("second-turn-7f3"), "second-turn-7f3"); };
  ASSERT_TRUE(poll_until([&] { return second_turn().contains("mcp__pcst__event_cancel"); }, 180s))
      << h.host->err();
  results = second_turn();
  for (const char* name : {"event_sources", "event_types", "event_events", "event_wait", "event_subscribe",
                           "event_list", "event_cancel"}) {
    const ToolResult& r = results["mcp__pcst__" + std::string(name)];
    // (claude adds a note of its own after the tool's text) The run that
    // goes on is told by the connector; one started again for this turn
    // (the run before may have ended meanwhile) has no events at all.
    const std::string said = r.text.substr(0, r.text.find("\n\n"));
    EXPECT_TRUE(said == "LumenPost isn't connected in Personal: the person connects it in Settings → Connectors." ||
                said == "LumenPost isn't connected in this session's space: the person connects it in Settings → "
                        "Connectors.")
        << name << ": " << said;
    // The sentence alone isn't enough: the model must also get it flagged as an error.
    EXPECT_TRUE(r.error) << name;
  }
  EXPECT_EQ(events.requests().size(), asked);
}

}  // namespace
}  // namespace ax
