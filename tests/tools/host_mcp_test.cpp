// The host's MCP endpoints as JSON-RPC services: tokens, methods, batches,
// initialize, the tool list against its golden copy, and the held server.
#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/json_budget.hpp"
#include "runner/live_mcp.hpp"
#include "tools/host_mcp.hpp"
#include "tools/host_tool_catalogue.hpp"
#include "tools/tool_world.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using test::ToolWorld;

// Drives the host's MCP service in process: a test posts a body through Endpoint, which runs
// serve_host_mcp_request on the world's I/O threads and hands back the status and optional body.
// Endpoint joins a ToolWorld, whose run and services the server uses, to a token lookup that knows
// the single token "good". Tests change state between posts, by setting ended or switching the
// run's events on, and the next request must show it, so the order of steps within a test matters.
// The held server is tested apart, through serve_held_mcp_request, and needs no Endpoint.
struct Endpoint {
  ToolWorld world;
  HostMcpServer server;
  SessionRunFinder finder;
  bool ended = false;

  Endpoint() {
    finder.fill(world.run);
    server.tools = world.services;
    // Three outcomes are kept apart here: nullopt for a token nobody holds, an empty finder for a
    // known token whose session is over, and the filled finder for a live one. ended is read at
    // each lookup, so a test can end the session halfway. The lambda holds this, so an Endpoint
    // has to stay where it was built.
    server.find_token = [this](const std::string& token) -> std::optional<SessionRunFinder> {
      if (token != "good") return std::nullopt;
      return ended ? SessionRunFinder() : finder;
    };
  }
  McpReply post(const std::string& body, std::optional<std::string> auth = "Bearer good",
                const std::string& method = "POST") {
    return world.io.run(serve_host_mcp_request(server, method, std::move(auth), body));
  }
  Json result(const std::string& body) {
    // A failed status is reported with EXPECT, since ASSERT can't be used in a function that
    // returns a value. A reply without a body gives a null Json, which then fails the caller's
    // comparison instead of dereferencing an empty optional.
    McpReply r = post(body);
    EXPECT_EQ(r.status, 200) << body;
    return r.body ? (*r.body)["result"] : Json();
  }
};

TEST(HostMcp, TokensAreCheckedFirst) {
  Endpoint e;
  const Json ended = Json::parse(R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"This session has ended."},"id":null})");
  // No header, another scheme, an empty token, an unknown one and one with a trailing space all
  // get the same answer. Its id is null although the request carries id 1.
  for (std::optional<std::string> auth : {std::optional<std::string>(), std::optional<std::string>("Basic good"),
                                          std::optional<std::string>("Bearer"), std::optional<std::string>("Bearer "),
                                          std::optional<std::string>("Bearer x"), std::optional<std::string>("Bearer good ")}) {
    for (const char* method : {"POST", "GET", "DELETE"}) {
      McpReply r = e.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", auth, method);
      EXPECT_EQ(r.status, 401) << auth.value_or("(none)") << " " << method;
      EXPECT_EQ(r.body, ended);
    }
  }
  // With a good token the method decides before the body does: the empty text is no JSON, yet GET
  // answers 405 and not the 400 of a parse error.
  EXPECT_EQ(e.post("", "Bearer good", "GET").status, 405);
  EXPECT_EQ(e.post("", "bearer good", "GET").status, 405);  // the scheme's name in any case
  EXPECT_FALSE(e.post("", "Bearer good", "GET").body);
  EXPECT_EQ(e.post("", "Bearer good", "DELETE").body, Json::object());
  McpReply bad = e.post("{nope");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, Json::parse(R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})"));
}

TEST(HostMcp, NotificationsAndBatchesKeepOrderAndIdTypes) {
  Endpoint e;
  // None of these has an id to answer to: an empty batch, a notification, a null id and a bare
  // string. Each is accepted with 202 and no body.
  for (const char* quiet : {"[]", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                            R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"("text")"}) {
    McpReply r = e.post(quiet);
    EXPECT_EQ(r.status, 202) << quiet;
    EXPECT_FALSE(r.body) << quiet;
  }
  // Five entries give three replies, in the order sent: the entry without an id and the bare
  // string drop out. The ids stay a number or a string as they came, and "Ping" is unknown because
  // method names are matched with their case.
  McpReply batch = e.post(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"x"},"bare",
                              {"jsonrpc":"2.0","id":"two","method":"prompts/list"},{"jsonrpc":"2.0","id":3,"method":"Ping"}])");
  EXPECT_EQ(batch.status, 200);
  EXPECT_EQ(batch.body, Json::parse(R"([{"jsonrpc":"2.0","id":1,"result":{}},
                                        {"jsonrpc":"2.0","id":"two","result":{"prompts":[]}},
                                        {"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Unknown method Ping"}}])"));
  // A batch of one stays an array; a single message is answered alone.
  EXPECT_TRUE(e.post(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])").body->is_array());
  EXPECT_EQ(e.post(R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})").body,
            Json::parse(R"({"jsonrpc":"2.0","id":7,"result":{"resources":[]}})"));
}

TEST(HostMcp, InitializeEchoesKnownVersionsAndTellsOfEventsOnlyWhenOn) {
  Endpoint e;
  // params is pasted into the request as raw JSON, so a case can also give a number or null. The
  // two older versions come back as asked; an unknown version, a wrong type and no params all get
  // 2025-06-18.
  struct Case {
    const char* params;
    const char* version;
  } cases[] = {{R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
               {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
               {R"({"protocolVersion":"1999-01-01"})", "2025-06-18"},
               {R"({"protocolVersion":7})", "2025-06-18"},
               {"null", "2025-06-18"}};
  for (const Case& c : cases) {
    Json r = e.result(std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)") + c.params + "}");
    EXPECT_EQ(r["protocolVersion"], c.version) << c.params;
    EXPECT_EQ(r["capabilities"], Json::parse(R"({"tools":{"listChanged":false}})"));
    EXPECT_EQ(r["serverInfo"], Json::parse(R"({"name":"pcst","title":"Pelorcast","version":"1"})"));
    EXPECT_EQ(r["instructions"], host_mcp_instructions(false));
  }
  set_session_events(*e.world.run, true);
  Json on = e.result(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  EXPECT_EQ(on["instructions"], host_mcp_instructions(true));
  EXPECT_TRUE(on["instructions"].get<std::string>().ends_with("give event_wait a time (at, inMinutes), alone or with events."));
  // A session that has ended: no event paragraph.
  e.ended = true;
  // The run still has its events on here. The empty finder no longer leads to that run, so the
  // text falls back to the one without events.
  EXPECT_EQ(e.result(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})")["instructions"], host_mcp_instructions(false));
}

TEST(HostMcp, ToolsListEqualsItsGoldenCopyWithEventToolsOnlyWhileOn) {
  Endpoint e;
  const auto golden_file = test::source_dir() / "tests" / "tools" / "host_tools.golden.json";
  // AX_UPDATE_GOLDEN=1 writes the copy anew from the code (review its diff).
  if (read_env_nonempty("AX_UPDATE_GOLDEN") == "1") {
    // The file is written before it is read below, so an updating run compares the served list
    // with what the two builder functions return now.
    Json fresh = Json::object();
    fresh["catalogue"] = build_host_tool_catalogue();
    fresh["events"] = event_tool_definitions();
    test::write_text(golden_file, fresh.dump(2, ' ', false) + "\n");
  }
  Json golden = Json::parse(test::read_text(golden_file));
  Json off = e.result(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["tools"];
  EXPECT_EQ(off, golden["catalogue"]);
  set_session_events(*e.world.run, true);
  Json on = e.result(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["tools"];
  // The event tools follow the catalogue and don't mix with it, so the order is part of the
  // comparison.
  Json expected = golden["catalogue"];
  for (const Json& t : golden["events"]) expected.push_back(t);
  EXPECT_EQ(on, expected);
  // What the schemas promise, read from the list itself.
  for (const Json& t : on) {
    const Json& schema = t["inputSchema"];
    // Json keeps its members in the order they were added, so first and last key mean something:
    // type opens each schema and additionalProperties closes it.
    EXPECT_EQ(schema.begin().key(), "type") << t["name"];
    EXPECT_EQ(std::prev(schema.end()).key(), "additionalProperties") << t["name"];
    EXPECT_EQ(schema["additionalProperties"], false) << t["name"];
  }
  std::vector<std::string> names;
  for (const Json& t : on) names.push_back(t["name"]);
  // The names are also written out here, 15 standing tools and then 7 event tools. Renewing the
  // golden copy therefore can't let a renamed, lost or moved tool through.
  EXPECT_EQ(names, (std::vector<std::string>{"preview_port", "notify", "show_file", "list_sessions", "read_session",
                                             "page_publish", "page_get", "page_list", "page_guide", "secret_list",
                                             "secret_http", "secret_run", "aws_run", "connections_list",
                                             "machine_info", "event_sources", "event_types", "event_events",
                                             "event_wait", "event_subscribe", "event_list", "event_cancel"}));
  e.ended = true;
  EXPECT_EQ(e.result(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["tools"], golden["catalogue"]);
}

TEST(HostMcp, ToolCallsAnswerResultsNeverRpcErrors) {
  Endpoint e;
  // result expects status 200, so a failing tool has to arrive as an ordinary result marked
  // isError and not as a JSON-RPC error.
  Json unknown = e.result(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"nope"}})");
  EXPECT_EQ(unknown, Json::parse(R"({"content":[{"type":"text","text":"There is no tool called nope."}],"isError":true})"));
  // No arguments: an empty object reaches the tool.
  Json untitled = e.result(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"notify"}})");
  EXPECT_EQ(untitled["content"][0]["text"], "A notification needs a title.");
  // The screen's answer is set only now: the call above was refused for its missing title before
  // an answer mattered.
  e.world.answer("notify", Json::object());
  Json sent = e.result(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"notify","arguments":{"title":"Hi"}}})");
  // A success carries no isError member at all, not one set to false.
  EXPECT_EQ(sent, Json::parse(R"({"content":[{"type":"text","text":"Sent to the person's devices."}]})"));
  e.ended = true;
  // The same call without a title was told about the title earlier. Now the session's end is
  // reported first.
  EXPECT_EQ(e.result(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"notify"}})"),
            Json::parse(R"({"content":[{"type":"text","text":"This session has ended."}],"isError":true})"));
}

// A body is read within the host's budget for trees like every other:
// one past the small readings' size waits in the large room's line while
// that room is full, and is answered once room comes, nothing refused.
TEST(HostMcp, ABodyIsReadWithinTheHostsBudget) {
  Endpoint e;
  // Each entry is 41 characters, so the text comes to 1 + 2000 × 41 = 82001, and the last comma is
  // turned into the closing bracket. The assertion below stops the test if the small size ever
  // grows past that, since the body would then not wait in the large room.
  std::string batch = "[";
  for (int i = 0; i < 2000; ++i) batch += R"({"jsonrpc":"2.0","id":1,"method":"ping"},)";
  batch.back() = ']';
  ASSERT_GT(batch.size(), kSmallTreeText);
  TreeBudget& budget = TreeBudget::host();
  // Taking the whole capacity leaves no room for the body, so the request has to queue.
  std::optional<TreeBudget::Lease> full = budget.lease_now(budget.capacity());
  ASSERT_TRUE(full);
  // start leaves the request on the I/O threads. Waiting for it here with run would never end,
  // because this thread holds the lease the request is waiting for.
  auto reply = e.world.io.start(serve_host_mcp_request(e.server, "POST", "Bearer good", batch));
  // The queue is watched first, so that the timeout checked next means waiting for room and not a
  // request that hasn't begun.
  EXPECT_TRUE(test::poll_until([&] { return budget.waiting(TreeBudget::Room::large) == 1; }));
  EXPECT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  full.reset();
  // get would block without limit, so the test goes on to it only once the reply is ready.
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  McpReply answered = reply.get();
  EXPECT_EQ(answered.status, 200);
  ASSERT_TRUE(answered.body && answered.body->is_array());
  EXPECT_EQ(answered.body->size(), 2000u);
}

TEST(HeldMcp, AnswersAsAServerWithoutTools) {
  // Entries without an id get no answer, as with the host's server. A tool call differs: here it
  // is a JSON-RPC error, while the host answers with a result marked isError.
  struct Case {
    const char* body;
    int status;
    const char* answer;  // null: no body
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, nullptr},
      {"[1,2]", 202, nullptr},
      {"{oops", 400, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 200, R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})", 200, R"({"jsonrpc":"2.0","id":"a","result":{"tools":[]}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"x"}})", 200,
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Left out by Pelorcast in this session."}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})", 200,
       R"({"jsonrpc":"2.0","id":3,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{}},"serverInfo":{"name":"held","version":"1"},"instructions":"Left out by Pelorcast: this session uses its space's connection instead."}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"initialize"})", 200,
       R"({"jsonrpc":"2.0","id":4,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"held","version":"1"},"instructions":"Left out by Pelorcast: this session uses its space's connection instead."}})"},
  };
  for (const Case& c : cases) {
    McpReply r = serve_held_mcp_request(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.answer) {
      ASSERT_TRUE(r.body) << c.body;
      // Both sides are compared as text, so the order of the members counts too.
      EXPECT_EQ(dump_compact(*r.body), dump_compact(Json::parse(c.answer))) << c.body;
    } else {
      EXPECT_FALSE(r.body) << c.body;
    }
  }
}

}  // namespace
}  // namespace ax
