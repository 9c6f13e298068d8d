// Live MCP changes against a `claude` played by the test: each control
// request the change writes is answered by its subtype.
#include "runner/live_mcp.hpp"

#include <gtest/gtest.h>

#include "runner_fixture.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

// A busy run with no process behind it: what the host writes for claude is read from `input`, and
// the test sends the answers back.
struct Fixture : test::QueueRun {
  Fixture() : QueueRun(config(), kRunBusy) {}
  static SessionRunConfig config() {
    SessionRunConfig cfg;
    cfg.key = "s1";
    cfg.clash_note = [](std::string_view name) { return "own " + std::string(name); };
    return cfg;
  }

  // The pending read uses members of the base, so it has to end before they go. The lock is
  // released before the wait, so the reader cannot be held up by it. Without a play() there is no
  // read, and waiting on an empty future is not allowed.
  ~Fixture() {
    {
      std::lock_guard lock(run->mutex);
      run->state.input.reset();  // ends the pending read
    }
    if (reader_.valid()) reader_.wait();
  }

  using Answers = std::function<std::string(const Json& request)>;
  // Runs the change while answering its requests; gives the requests in
  // the order they were written.
  std::vector<Json> play(const SessionMcpState& snapshot, const McpChangePlan& plan, const Answers& answers,
                         McpChangeOutcome& outcome) {
    // The change runs on its own while this thread acts as claude; it cannot finish as long as one
    // of its requests is unanswered.
    auto change = spawn(apply_live_mcp_change(run, snapshot, plan));
    std::vector<Json> requests;
    // A read left over from an earlier play() is used again. A second read beside it could take a
    // line that this loop then never sees.
    if (!reader_.valid()) reader_ = spawn(input->next());
    for (;;) {
      if (reader_.wait_for(5ms) == std::future_status::ready) {
        auto line = reader_.get();
        // No line means that the input was closed; change.get() below then waits for the change
        // without answering any more.
        if (!line) break;
        Json written = Json::parse(*line);
        requests.push_back(written["request"]);
        // The test's callback sees only the inner request, while answer() gets the whole message
        // it belongs to.
        answer(written, answers(written["request"]));
        reader_ = spawn(input->next());
        continue;
      }
      // Looked at only when no line came within 5 ms. The read still pending stays in reader_ for
      // the next play() or the destructor.
      if (change.wait_for(0s) == std::future_status::ready) break;
    }
    outcome = change.get();
    return requests;
  }

 private:
  std::future<std::optional<std::string>> reader_;
};

std::string ok(std::string_view response = "{}") {
  return std::string(R"({"subtype":"success","response":)") + std::string(response) + "}";
}

std::vector<std::string> subtypes(const std::vector<Json>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r["subtype"]);
  return out;
}

// Every server gets the same entry, so two results differ only by their names.
Json servers(std::initializer_list<const char*> names) {
  Json s = Json::object();
  for (const char* n : names) s[n] = Json::parse(R"({"type":"stdio","command":"x"})");
  return s;
}

// The change's answer as screens read it.
TEST(LiveMcp, ChangeResultWrittenAsScreensReadIt) {
  McpChangeResult r;
  r.changed = true;
  r.added = Json::parse(R"(["new","ü"])");
  r.removed = Json::parse(R"(["old"])");
  r.errors = Json::parse(R"({"new":"It did not start: \"spawn\" failed."})");
  r.reconnected = {"db", "mail"};
  r.plugins = true;
  // Compared as text, which fixes the order of the keys, the ü written as it is and the escaped
  // quotes inside the error.
  EXPECT_EQ(dump_compact(mcp_change_result_json(r)),
            R"({"changed":true,"added":["new","ü"],"removed":["old"],)"
            R"("errors":{"new":"It did not start: \"spawn\" failed."},"reconnected":["db","mail"],"plugins":true})");
}

TEST(LiveMcp, NothingToChangeOnlyReadsTheStatus) {
  Fixture f;
  SessionMcpState snap;
  snap.applied_servers = servers({"pcst", "a"});
  McpChangePlan plan;
  // The same two servers with the names and the inner keys in another order: the comparison must
  // not take that for a change.
  plan.servers = Json::parse(R"({"a":{"command":"x","type":"stdio"},"pcst":{"type":"stdio","command":"x"}})");
  McpChangeOutcome out;
  auto requests = f.play(snap, plan, [](const Json&) { return ok(R"({"mcpServers":[{"name":"a","status":"connected"}]})"); }, out);
  EXPECT_EQ(subtypes(requests), std::vector<std::string>{"mcp_status"});
  ASSERT_TRUE(out);
  EXPECT_EQ(dump_compact(mcp_change_result_json(*out)),
            R"({"changed":false,"added":[],"removed":[],"errors":{},"reconnected":[],"plugins":false})");
  // The status is read and published even when nothing was changed.
  EXPECT_EQ(f.log.of_kind("mcp").at(0)["mcp"][0]["name"], "a");
}

TEST(LiveMcp, DroppingAStartServerSendsTheUnionFirst) {
  Fixture f;
  SessionMcpState snap;
  // "old" is applied, but set_through is empty: it was there from the start and has not yet gone
  // through mcp_set_servers.
  snap.applied_servers = servers({"pcst", "old"});
  snap.hook_connections = {"db"};
  McpChangePlan plan;
  plan.servers = servers({"pcst", "new"});
  // "db" stands twice on purpose; the state kept afterwards lists it once. "mail" is new against
  // the snapshot, so the hooks are sent.
  plan.hook_connections = {"db", "mail", "db"};
  plan.hooks = Json::parse(R"({"PreToolUse":[]})");
  plan.plugins = true;
  McpChangeOutcome out;
  auto requests = f.play(snap, plan, [](const Json& r) {
    if (r["subtype"] == "mcp_set_servers") return ok(R"({"added":["new"],"removed":["old"],"errors":{}})");
    return ok();
  }, out);
  ASSERT_TRUE(out);
  EXPECT_EQ(subtypes(requests), (std::vector<std::string>{"apply_flag_settings", "mcp_set_servers", "mcp_set_servers",
                                                          "reload_plugins", "reload_skills", "mcp_status"}));
  EXPECT_EQ(dump_compact(requests[0]["settings"]), R"({"hooks":{"PreToolUse":[]}})");
  // The first call names old, pcst and new, the second only pcst and new. Naming "old" once makes
  // it a server that the second call can drop by leaving it out.
  EXPECT_EQ(requests[1]["servers"].size(), 3u);  // old, pcst and new
  EXPECT_EQ(requests[2]["servers"], plan.servers);
  EXPECT_TRUE(out->changed);
  EXPECT_TRUE(out->plugins);
  EXPECT_EQ(out->added, Json::parse(R"(["new"])"));
  auto now = copy_session_mcp_state(*f.run);
  EXPECT_EQ(now.hook_connections, (std::vector<std::string>{"db", "mail"}));
  EXPECT_EQ(now.applied_servers, plan.servers);
  // Names stay listed after the server is dropped: "old" is still here although it is no longer
  // applied.
  EXPECT_EQ(now.set_through, (std::vector<std::string>{"pcst", "old", "new"}));

  // Once a server went through mcp_set_servers, dropping it needs no union.
  McpChangePlan drop;
  drop.servers = servers({"pcst"});
  drop.hook_connections = {"db", "mail"};
  requests = f.play(now, drop, [](const Json&) { return ok(); }, out);
  // The hook connections equal those kept from the first change, so no settings are sent either.
  EXPECT_EQ(subtypes(requests), (std::vector<std::string>{"mcp_set_servers", "mcp_status"}));
}

TEST(LiveMcp, EventToolsReconnectTheHostServer) {
  Fixture f;
  SessionMcpState snap;
  snap.applied_servers = servers({"pcst", "db"});
  McpChangePlan plan;
  plan.servers = snap.applied_servers;
  plan.events = true;
  // Three names give one reconnect: the second "db" is a repeat, and "gone" is not among the
  // plan's servers. The event flag adds "pcst" in front, hence two requests.
  plan.reconnect = {"db", "gone", "db"};
  McpChangeOutcome out;
  auto requests = f.play(snap, plan, [](const Json& r) {
    if (r["subtype"] == "mcp_reconnect" && r["serverName"] == "db")
      return std::string(R"({"subtype":"error","error":"Server not found: db"})");
    return ok();
  }, out);
  ASSERT_TRUE(out);
  EXPECT_EQ(subtypes(requests), (std::vector<std::string>{"mcp_reconnect", "mcp_reconnect", "mcp_status"}));
  EXPECT_EQ(requests[0]["serverName"], "pcst");
  // "db" counts as reconnected although its attempt failed; the failure stands in `errors` and
  // does not fail the whole change.
  EXPECT_EQ(out->reconnected, (std::vector<std::string>{"pcst", "db"}));
  EXPECT_EQ(dump_compact(out->errors), R"({"db":"Server not found: db"})");
  EXPECT_TRUE(session_events_on(*f.run));

  // An old claude cannot reconnect: the event flag goes back, the change fails.
  Fixture g;
  McpChangeOutcome old;
  g.play(snap, plan, [](const Json& r) {
    if (r["subtype"] == "mcp_reconnect")
      return std::string(R"({"subtype":"error","error":"Unsupported control request subtype: mcp_reconnect","error_code":"unsupported_request"})");
    return ok();
  }, old);
  ASSERT_FALSE(old);
  // The error code decides the kind: an unsupported request ends the change, unlike the plain
  // error for one server above.
  EXPECT_EQ(old.error().kind, "unsupported");
  EXPECT_FALSE(session_events_on(*g.run));
}

// The plan would add a connector, clear the secrets and turn events on. The refused server call
// has to undo all three, so each is checked against what was set before.
TEST(LiveMcp, FailedServerChangeRestoresTheConnectorState) {
  Fixture f;
  set_session_connectors(*f.run, Json::parse(R"([{"name":"db","kind":"ostrinadb"}])"));
  set_session_mcp_secrets(*f.run, Json::parse(R"({"db":["TOKEN"]})"));
  SessionMcpState snap;
  snap.applied_servers = servers({"pcst"});
  McpChangePlan plan;
  plan.servers = servers({"pcst", "db", "mail"});
  plan.connector_entries = Json::parse(R"([{"name":"db","kind":"ostrinadb"},{"name":"mail","kind":"lumenpost"}])");
  plan.mcp_secrets = Json::object();
  plan.events = true;
  McpChangeOutcome out;
  f.play(snap, plan, [](const Json&) { return std::string(R"({"subtype":"error","error":"bad servers"})"); }, out);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), (ControlFailure{"failed", "bad servers"}));
  EXPECT_EQ(list_session_connectors(*f.run).size(), 1u);
  EXPECT_FALSE(find_session_connector(*f.run, "mail"));
  EXPECT_EQ(dump_compact(read_session_mcp_secrets(*f.run)), R"({"db":["TOKEN"]})");
  EXPECT_FALSE(session_events_on(*f.run));
  // Still the run's own first value: neither the snapshot nor the plan was stored by the failed
  // change.
  EXPECT_EQ(copy_session_mcp_state(*f.run).applied_servers, Json::object());
}

TEST(LiveMcp, ConnectorsToReconnect) {
  Json current = Json::parse(R"([{"name":"a","kind":"k","label":"A","url":"u1"},{"name":"b","kind":"k","label":"B","url":"u1"},
                                 {"name":"c","kind":"k","label":"C","url":"u1"},{"name":"d","kind":"k","label":"D","url":"u1"}])");
  Json next = Json::parse(R"([{"name":"a","kind":"k","label":"A","url":"u2"},{"name":"b","kind":"k","label":"B","url":"u2"},
                              {"name":"c","kind":"k","label":"C","url":"u1"},{"name":"d","kind":"k","label":"D","url":"u2"},
                              {"name":"e","kind":"k","label":"E","url":"u2"}])");
  std::map<std::string, std::string> status = {{"a", "failed"}, {"b", "connected"}, {"c", "failed"}, {"e", "failed"}};
  // Only "a" meets every condition: its url changed and it failed. "b" is connected, "c" kept its
  // url, "d" has no status, and "e" is not among the current ones.
  EXPECT_EQ(connectors_to_reconnect(next, current, status), std::vector<std::string>{"a"});
  EXPECT_TRUE(connectors_to_reconnect(next, current, {}).empty());
}

}  // namespace
}  // namespace ax
