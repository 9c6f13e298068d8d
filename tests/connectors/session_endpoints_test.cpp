// The endpoints of a session's helper commands against a run played by the
// test: the test is also the person's screen, answering the run's asks and
// approvals as they appear among the run's events.
#include "connectors/session_endpoints.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "common/time_text.hpp"
#include "connectors/connector_routes.hpp"
#include "connectors/handed_connector.hpp"
#include "runner/live_mcp.hpp"
#include "runner/run_control.hpp"
#include "runner/runner_fixture.hpp"
#include "main/connector_family.hpp"
#include "server/raw_http.hpp"
#include "server/served.hpp"
#include "support/host_process.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

// Two different tokens, so a test can tell whether the grant it started with or a renewed one was
// used.
constexpr const char* kToken = "tok-AAAAAAAAAAAAAAAAAAAAAAAA";
constexpr const char* kNewToken = "tok-BBBBBBBBBBBBBBBBBBBBBBBB";
// A renewed token is taken only if its answer names the same resource as the grant, so both sides
// use this constant.
constexpr const char* kResource = "https://crm.example.com/mcp";

SessionRunConfig config() {
  SessionRunConfig cfg;
  cfg.key = "0b7a6f1e-0000-4000-8000-000000000002";
  cfg.cwd = "/tmp";
  cfg.agent = {"claude", "default", "default", "default"};
  cfg.editor = {"dev-1", "Laptop", 5};
  return cfg;
}

// A connection's grant in the run's entry form.
Json grant(std::string server, std::string connection, std::int64_t expires_in_ms,
           std::optional<std::string> token = kToken, Json headers = Json::object()) {
  Json g = Json::object();
  g["server"] = std::move(server);
  g["kind"] = "connection";
  g["resource"] = kResource;
  g["headers"] = std::move(headers);
  // Without a token the entry has no accessToken member at all, as for a connection that works by
  // headers alone.
  if (token) g["accessToken"] = *token;
  // Stored as a point in time in milliseconds; a negative duration makes a grant that has already
  // expired.
  g["expiresAt"] = now_ms() + expires_in_ms;
  g["space"] = "t-acme";
  g["spaceName"] = "Acme";
  // The tests use a tc_ id for a team's connection and a cn_ id for a personal one. The space is
  // the same for both, so it does not tell them apart.
  g["connection"] = std::move(connection);
  return g;
}

// Calls are started as futures, their asks and approvals are read from the run's log, and answers
// go back by id. The one run is known as "r1"; any other id gives no run, which stands for a run
// that has ended.
struct Fixture : test::QueueRun {
  SessionEndpointHooks hooks;
  Fixture() : QueueRun(config(), kRunIdle) {
    // The lambda keeps its own shared pointer to the run, which is why the destructor has to clear
    // the hooks.
    hooks.find_run = [run = run](const std::string& t) { return t == "r1" ? run : nullptr; };
    // Tests of an unanswered question lower a single limit to 100 later, so that the call soon
    // gives up.
    hooks.limits = {20000, 20000, 20000, 200, 20000};
  }
  // The call log asks still hold the run: they end on their own limit, on
  // the run's loop, before that loop goes.
  ~Fixture() {
    // Clearing the hooks drops the pointer held by find_run. Without this the count below could
    // not fall to 1, the fixture's own pointer, and each test would wait the full 20 seconds.
    hooks = {};
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (run.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  }
  void grants(std::initializer_list<Json> entries) {
    Json list = Json::array();
    for (const auto& e : entries) list.push_back(e);
    // The list takes the place of the grants the run had, so a test can hand over a changed grant
    // halfway.
    set_session_connectors(*run, list);
  }

  // The n-th ask (from 1) of `op` the screen has seen, once it is there.
  Json ask(const std::string& op, std::size_t n = 1) {
    // An ask shows up some time after the call that makes it, so the log is read again every 5 ms.
    // If it never comes the result is a null Json, which callers can check before they answer.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
      // Starts at zero on each pass because the whole log is read again. Only asks of this op
      // count, answered ones too: the second connection_check is n = 2 whatever other asks lie
      // between.
      std::size_t count = 0;
      for (const auto& e : log.of_kind("ask"))
        if (e.value("op", "") == op && ++count == n) return e;
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return Json();
  }
  // Counts what is there now, without waiting. To prove that nothing was asked, the call has to be
  // finished first.
  std::size_t asks(const std::string& op) {
    std::size_t count = 0;
    for (const auto& e : log.of_kind("ask")) count += e.value("op", "") == op ? 1 : 0;
    return count;
  }
  // The screen's answer: a result, or an error text.
  void reply(const Json& ask, std::string_view result_json) { deliver(ask, "result", Json::parse(result_json)); }
  void reply_error(const Json& ask, std::string_view error) { deliver(ask, "error", std::string(error)); }
  void deliver(const Json& ask, const char* key, Json value) {
    Json m = Json::object();
    m["t"] = "answer";
    // The id ties the answer to its ask, so several asks can be open at once.
    m["id"] = ask["id"];
    m[key] = std::move(value);
    deliver_ask_answer(*run, m);
  }
  // The device flag marks a request as relayed from another device. The call is waited for here,
  // so this suits only requests that need no answer from the screen.
  Answer route(std::string method, std::string path, std::string_view body, bool device = false) {
    ConnectorRequest request{std::move(method), std::move(path), device, Json::parse(body)};
    auto out = spawn(handle_connector_routes(request, hooks)).get();
    // No answer means the path belongs to other routes. Status 0 stands for that, as no HTTP
    // answer has it.
    return out ? *out : Answer{0, Json()};
  }
  // Returned as a future because the call may wait for the screen: the test has to answer the ask
  // before it takes the result.
  std::future<Answer> headers(std::string server) { return spawn(answer_connector_headers(hooks, "r1", server)); }
  // The input is null by default, as for a call that came without one.
  std::future<Json> hook(std::string tool, Json input = Json(nullptr)) {
    return spawn(answer_connector_hook(hooks, "r1", tool, input));
  }
};

// Taking the result empties the future, so use this once for each call.
template <class T>
T get(std::future<T>& f) {
  EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
  return f.get();
}

// Puts status and body in one text, so a comparison also covers the order of the members and any
// member too many.
std::string brief(const Answer& a) { return std::to_string(a.status) + " " + dump_compact(a.body); }

// An empty answer is the hook having no opinion: Claude Code then goes on with its own permission
// rules. That is shown as "none", to keep it apart from an allow.
std::string decision(const Json& answer) {
  if (answer.empty()) return "none";
  const Json& out = answer["hookSpecificOutput"];
  return out["permissionDecision"].get<std::string>() + ": " + out["permissionDecisionReason"].get<std::string>();
}

TEST(SessionEndpoints, RelayedRequestsAndTheOldConnectorPaths) {
  Fixture f;
  f.grants({grant("crm", "cn_0123456789abcdef", 600000)});
  // Three paths with three bodies each. The first body is a good one for a run that exists and the
  // other two are not even objects, so the refusal depends on the request being relayed and not on
  // what it says.
  for (const char* path : {"/api/connector/headers", "/api/connector/aws", "/api/connector/hook"})
    for (const char* body : {R"({"run":"r1","server":"crm","tool":"mcp__crm__find"})", "[1]", R"("x")"})
      EXPECT_EQ(brief(f.route("POST", path, body, true)), R"(403 {"error":"local_only"})") << path << body;

  // The old status path still answers 200, with gone set, while the other old calls below get 410.
  EXPECT_EQ(brief(f.route("GET", "/api/connector", "{}")),
            R"(200 {"connected":false,"gone":true,"message":"Connectors are per space now: Settings → Connectors."})");
  const std::string gone =
      R"(410 {"error":"gone","message":"Pelorcast connects Vellichord per space now: update Pelorcast on this screen, then connect in Settings → Connectors."})";
  EXPECT_EQ(brief(f.route("POST", "/api/connector", "{}")), gone);
  EXPECT_EQ(brief(f.route("GET", "/api/connector/headers", "{}")), gone);
  // A relayed GET gets the same 410 and not local_only, which is for the POST calls.
  EXPECT_EQ(brief(f.route("GET", "/api/connector/headers", "{}", true)), gone);
  EXPECT_EQ(f.route("GET", "/api/connectors", "{}").status, 0);  // not these routes'
  // A path that merely begins with the same letters must not be caught.
  EXPECT_EQ(f.route("GET", "/api/connectorz", "{}").status, 0);

  // Body members of the wrong type count as missing.
  EXPECT_EQ(brief(f.route("POST", "/api/connector/headers", R"({"run":1,"server":"crm"})")),
            R"(404 {"error":"no_run","headers":{}})");
  // The run is found here, so a server of the wrong type ends as a server without a grant: 200
  // with no headers, not the 404 above.
  EXPECT_EQ(brief(f.route("POST", "/api/connector/headers", R"({"run":"r1","server":["crm"]})")),
            R"(200 {"headers":{}})");
}

TEST(SessionEndpoints, FreshMarginSetting) {
  struct Case {
    std::optional<std::string> text;
    std::int64_t margin;
  };
  // The whole text has to be a number with an optional sign; "5ms", " 5" and a lone sign are not,
  // and the twenty nines do not fit in 64 bits. All of these fall back to 120000. Zero and
  // negative numbers are taken as they stand.
  for (const Case& c : {Case{std::nullopt, 120000}, Case{"", 120000}, Case{"+", 120000}, Case{"-", 120000},
                        Case{"soon", 120000}, Case{" 5", 120000}, Case{"5ms", 120000},
                        Case{"99999999999999999999", 120000}, Case{"0", 0}, Case{"+5000", 5000}, Case{"-1", -1},
                        Case{"300000", 300000}})
    EXPECT_EQ(run_fresh_margin_ms(c.text), c.margin) << c.text.value_or("(unset)");
}

TEST(SessionEndpoints, HeadersFromAFreshGrantWithoutAsking) {
  // Unset for the test, so a value in the environment of whoever runs it cannot change the margin.
  test::ScopedEnv margin("PELORCAST_RUN_FRESH_MS", std::nullopt);
  Fixture f;
  // Header names ignore case, so the lower-case authorization must give way to the grant's token;
  // two such headers would contradict each other.
  Json extra = Json::parse(R"({"X-Team":"acme","authorization":"Basic old"})");
  f.grants({grant("crm", "cn_0123456789abcdef", 600000, kToken, extra),
            grant("wiki", "cn_1123456789abcdef", 600000, std::nullopt, Json::parse(R"({"X-Key":"k1"})"))});
  auto crm = f.headers("crm");
  EXPECT_EQ(brief(get(crm)), std::string(R"(200 {"headers":{"X-Team":"acme","Authorization":"Bearer )") + kToken + "\"}}");
  auto wiki = f.headers("wiki");
  EXPECT_EQ(brief(get(wiki)), R"(200 {"headers":{"X-Key":"k1"}})");
  auto none = f.headers("mail");
  // A run without this server gives 200 and no headers; a run that does not exist gives 404.
  EXPECT_EQ(brief(get(none)), R"(200 {"headers":{}})");
  auto unknown = f.spawn(answer_connector_headers(f.hooks, "r2", "crm"));
  EXPECT_EQ(brief(get(unknown)), R"(404 {"error":"no_run","headers":{}})");
  // 600000 ms left is well over the margin of 120000, so no grant had to be renewed.
  EXPECT_EQ(f.asks("connector_token"), 0u);
}

TEST(SessionEndpoints, TokenRenewedThroughTheScreen) {
  test::ScopedEnv unset("PELORCAST_RUN_FRESH_MS", std::nullopt);
  Fixture f;
  // 60000 ms left is less than the default margin of 120000, so this grant is renewed at each call
  // unless the margin is lowered.
  f.grants({grant("crm", "cn_0123456789abcdef", 60000)});
  {
    // With a margin of 0, a minute left is fresh enough.
    test::ScopedEnv margin("PELORCAST_RUN_FRESH_MS", "0");
    auto quiet = f.headers("crm");
    EXPECT_EQ(get(quiet).body["headers"]["Authorization"], std::string("Bearer ") + kToken);
    EXPECT_EQ(f.asks("connector_token"), 0u);
  }
  // None of these is a number, so the default margin applies and the call has to ask.
  for (const char* setting : {"soon", "+", ""}) {
    test::ScopedEnv margin("PELORCAST_RUN_FRESH_MS", setting);
    // Earlier asks stay in the log, so the new one is found as one more than the count before the
    // call.
    std::size_t before = f.asks("connector_token");
    auto renewing = f.headers("crm");
    Json ask = f.ask("connector_token", before + 1);
    ASSERT_FALSE(ask.is_null()) << setting;
    EXPECT_EQ(dump_compact(ask["args"]), R"({"server":"crm"})");
    f.reply_error(ask, "No connection.");  // the grant there is goes on
    EXPECT_EQ(get(renewing).body["headers"]["Authorization"], std::string("Bearer ") + kToken);
  }

  // A new token for the same resource replaces the grant.
  auto renewed = f.headers("crm");
  std::int64_t later = now_ms() + 3600000;
  // The fourth ask, after the three of the loop. The answer carries headers of its own, which the
  // grant did not have.
  f.reply(f.ask("connector_token", 4), std::string(R"({"resource":")") + kResource + R"(","accessToken":")" +
                                           kNewToken + R"(","expiresAt":)" + std::to_string(later) +
                                           R"(,"headers":{"X-Team":"acme"}})");
  EXPECT_EQ(brief(get(renewed)),
            std::string(R"(200 {"headers":{"X-Team":"acme","Authorization":"Bearer )") + kNewToken + "\"}}");
  // The new expiry comes from the answer. The answer has no connection or space name, so those
  // must have been kept from the old grant.
  Json stored = *find_session_connector(*f.run, "crm");
  EXPECT_EQ(stored["expiresAt"], later);
  EXPECT_EQ(stored["connection"], "cn_0123456789abcdef");
  EXPECT_EQ(stored["spaceName"], "Acme");
  auto again = f.headers("crm");
  EXPECT_EQ(get(again).body["headers"]["Authorization"], std::string("Bearer ") + kNewToken);
  // The renewed grant has about an hour left, so the last call did not ask.
  EXPECT_EQ(f.asks("connector_token"), 4u);
}

TEST(SessionEndpoints, ExpiredGrantsAndEndedConnections) {
  test::ScopedEnv unset("PELORCAST_RUN_FRESH_MS", std::nullopt);
  Fixture f;
  // crm ran out a second ago. wiki has 100000 ms left, under the margin of 120000 but still valid,
  // so it is asked for and yet can be used if the renewal fails.
  f.grants({grant("crm", "cn_0123456789abcdef", -1000), grant("wiki", "cn_1123456789abcdef", 100000)});
  // Expired and the screen has nothing better: no headers.
  auto expired = f.headers("crm");
  f.reply_error(f.ask("connector_token"), "The connection needs signing in again.");
  EXPECT_EQ(brief(get(expired)), R"(200 {"headers":{}})");
  // A failed renewal does not remove the grant, so a later call can try again.
  EXPECT_TRUE(find_session_connector(*f.run, "crm"));

  // A token for another resource is not taken; the old one still holds.
  auto moved = f.headers("wiki");
  // The answer is complete and lasts an hour; only its resource differs from the grant's. Taking
  // it would send one server's token to another.
  f.reply(f.ask("connector_token", 2),
          std::string(R"({"resource":"https://other.example.com/mcp","accessToken":")") + kNewToken +
              R"(","expiresAt":)" + std::to_string(now_ms() + 3600000) + "}");
  EXPECT_EQ(get(moved).body["headers"]["Authorization"], std::string("Bearer ") + kToken);

  // The connection ended: the grant goes, and later calls find nothing.
  auto ended = f.headers("crm");
  f.reply(f.ask("connector_token", 3), R"({"ended":true})");
  EXPECT_EQ(brief(get(ended)), R"(200 {"headers":{}})");
  EXPECT_FALSE(find_session_connector(*f.run, "crm"));
  // Only the connection that ended goes; the run's other grants stay.
  EXPECT_TRUE(find_session_connector(*f.run, "wiki"));
  auto after = f.headers("crm");
  EXPECT_EQ(brief(get(after)), R"(200 {"headers":{}})");
  // The last call found no grant and so had nothing to ask about.
  EXPECT_EQ(f.asks("connector_token"), 3u);
}

TEST(SessionEndpoints, HookReadsTheToolName) {
  Fixture f;
  // The kind is not "connection", so the hook has no policy to ask for here.
  Json product = Json::parse(R"({"server":"vlch","kind":"vellichord","resource":"https://v.example.com/mcp",
                                 "headers":{},"accessToken":"tok-AAAAAAAAAAAAAAAAAAAAAAAA","expiresAt":0,
                                 "space":"personal","spaceName":"","connection":""})");
  // Given time to run, so the refusal below cannot be put down to an expired grant.
  product["expiresAt"] = now_ms() + 600000;
  f.grants({product});
  // A call of a run that is gone is denied rather than left to Claude Code.
  auto unknown = f.spawn(answer_connector_hook(f.hooks, "r2", "mcp__crm__find", Json(nullptr)));
  EXPECT_EQ(decision(get(unknown)), "deny: This call's session run has ended.");
  // A connector's tool is named mcp__server__tool. These lack the tool part, have one underscore
  // too few or are no such name at all, so the hook keeps out of them.
  for (const char* tool : {"Bash", "mcp__foo", "mcp_foo__bar", ""}) {
    auto none = f.hook(tool);
    EXPECT_EQ(decision(get(none)), "none") << tool;
  }
  // The name has the right form but no grant matches, so the call is denied: leaving it open would
  // let it through once the connection is gone.
  auto missing = f.hook("mcp__foo__bar");
  EXPECT_EQ(decision(get(missing)), "deny: foo isn't available to this session any more, so this call wasn't made.");
  auto not_a_connection = f.hook("mcp__vlch__design_list");
  EXPECT_EQ(decision(get(not_a_connection)),
            "deny: vlch isn't available to this session any more, so this call wasn't made.");
  // Each of these is decided from the name and the grants, without the screen.
  EXPECT_EQ(f.asks("connection_check"), 0u);
}

TEST(SessionEndpoints, HookFollowsThePolicy) {
  Fixture f;
  // The two ids matter below: when the policy can't be checked, the tc_ call is denied and the cn_
  // call is not.
  f.grants({grant("crm", "tc_0123456789abcdef", 600000), grant("notes", "cn_0123456789abcdef", 600000)});
  struct Case {
    const char* answer;
    const char* decision;
  };
  std::size_t n = 0;
  // "session" leaves the call to the session's own rules. An allow without a space says "The
  // team's" although the grant knows Acme, so that name is taken from the answer. Whatever can't
  // be read as a decision, such as 3 or a list, counts as a deny.
  for (const Case& c :
       {Case{R"({"decision":"session"})", "none"}, Case{R"({"decision":"allow","space":"Acme"})", "allow: Acme's policy allows crm · find_deal."},
        Case{R"({"decision":"allow"})", "allow: The team's policy allows crm · find_deal."},
        Case{R"({"decision":"deny","message":"Paused by the team."})", "deny: Paused by the team."},
        Case{R"({"decision":"deny","message":""})", "deny: The connection's policy doesn't allow this call."},
        Case{R"({"decision":3})", "deny: The connection's policy doesn't allow this call."},
        Case{R"([1,2])", "deny: The connection's policy doesn't allow this call."}}) {
    auto call = f.hook("mcp__crm__find_deal", Json::parse(R"({"q":"x"})"));
    Json ask = f.ask("connection_check", ++n);
    ASSERT_FALSE(ask.is_null()) << c.answer;
    // The check is told the server, tool and connection, but not the call's input.
    EXPECT_EQ(dump_compact(ask["args"]), R"({"server":"crm","tool":"find_deal","connection":"tc_0123456789abcdef"})");
    f.reply(ask, c.answer);
    EXPECT_EQ(decision(get(call)), c.decision) << c.answer;
  }

  // The screen cannot be asked: a team connection's call is not made, a
  // personal one is left to Claude Code.
  auto team = f.hook("mcp__crm__find_deal");
  f.reply_error(f.ask("connection_check", ++n), "No screen follows this session.");
  // This text names Acme although the screen sent no answer, so here the name comes from the
  // grant.
  EXPECT_EQ(decision(get(team)),
            "deny: Pelorcast couldn't check Acme's policy for this call (No screen follows this session.), so it "
            "wasn't made.");
  auto personal = f.hook("mcp__notes__read");
  f.reply_error(f.ask("connection_check", ++n), "No screen follows this session.");
  EXPECT_EQ(decision(get(personal)), "none");
  // Shortened only now, after the checks above were answered, so none of those could run out of
  // time.
  f.hooks.limits.check = 100;  // nobody answers at all
  Json unnamed = grant("crm", "tc_0123456789abcdef", 600000);
  // Without a space name in the grant, the refusal speaks of "the team's policy".
  unnamed["spaceName"] = "";
  f.grants({unnamed});
  // No reply follows, so the call ends when the 100 limit runs out, and a team's call is then
  // denied just as after an error.
  auto silent = f.hook("mcp__crm__find_deal");
  EXPECT_EQ(decision(get(silent)),
            "deny: Pelorcast couldn't check the team's policy for this call (The person's Pelorcast did not answer: "
            "it may be closed, or not following this session right now.), so it wasn't made.");
}

// The approval the person sees, once it is there.
Json wait_approval(Fixture& f, std::size_t n) {
  // Gives a null Json if the approval does not come within 20 seconds. n counts from 1 over the
  // whole test, as for asks.
  if (!f.log.wait_count("approval", n, 20s)) return Json();
  return f.log.of_kind("approval").at(n - 1)["approval"];
}

TEST(SessionEndpoints, PolicyAsksThePerson) {
  Fixture f;
  f.grants({grant("crm", "tc_0123456789abcdef", 600000)});
  // The label and the read flag only shape what the person sees: CRM in place of crm, and "a read"
  // in place of "a write".
  const char* asks = R"({"decision":"ask","space":"Acme","label":"CRM","read":true})";

  auto first = f.hook("mcp__crm__find_deal", Json::parse(R"({"q":"x"})"));
  f.reply(f.ask("connection_check", 1), asks);
  Json approval = wait_approval(f, 1);
  // tool is the name shown to the person, toolName the full name the session knows it by.
  EXPECT_EQ(approval["tool"], "CRM · find_deal");
  EXPECT_EQ(approval["toolName"], "mcp__crm__find_deal");
  EXPECT_EQ(dump_compact(approval["input"]), R"({"q":"x"})");
  EXPECT_EQ(approval["description"],
            "Acme's policy asks each time for this tool (a read) of its CRM connection. The agent uses the "
            "connection's credential through Pelorcast; it never sees it.");
  EXPECT_EQ(dump_compact(approval["suggestions"]), R"([{"type":"pelorcast","always":"tool"}])");
  EXPECT_EQ(approval["alwaysLabel"], "Allow it for the rest of this session");
  EXPECT_EQ(dump_compact(approval["connection"]), R"({"id":"tc_0123456789abcdef","server":"crm","space":"Acme"})");
  // "always" allows this call and is also kept for the tool, which the second call relies on.
  ASSERT_TRUE(answer_claude_permission_prompt(*f.run, approval["id"].get<std::string>(), "always", std::nullopt));
  EXPECT_EQ(decision(get(first)), "allow: The person allowed this call.");
  // The outcome is reported to the screen as an ask of its own. The test never answers it, and the
  // decision above came through without that.
  EXPECT_EQ(dump_compact(f.ask("connection_log", 1)["args"]),
            R"({"server":"crm","tool":"find_deal","connection":"tc_0123456789abcdef","decision":"asked-allowed"})");

  // "always" holds for the rest of the session: no approval the second time.
  auto second = f.hook("mcp__crm__find_deal");
  // The policy is still checked at each call; "always" saves only the question to the person.
  f.reply(f.ask("connection_check", 2), asks);
  EXPECT_EQ(decision(get(second)), "allow: The person allowed this tool for the rest of this session.");
  EXPECT_EQ(f.ask("connection_log", 2)["args"]["decision"], "asked-allowed");
  EXPECT_EQ(f.log.of_kind("approval").size(), 1u);

  // Another tool of the same server still asks; declined, it is not made.
  auto third = f.hook("mcp__crm__delete_deal");
  // A bare ask, with no space, label or read flag, shows the fallbacks: "the team's", the server
  // name crm, and the tool taken as a write.
  f.reply(f.ask("connection_check", 3), R"({"decision":"ask"})");
  Json declined = wait_approval(f, 2);
  // The call came without input, and the approval shows an empty object for it, not null.
  EXPECT_EQ(declined["input"], Json::object());
  EXPECT_EQ(declined["description"],
            "the team's policy asks each time for this tool (a write) of its crm connection. The agent uses the "
            "connection's credential through Pelorcast; it never sees it.");
  ASSERT_TRUE(answer_claude_permission_prompt(*f.run, declined["id"].get<std::string>(), "deny", std::nullopt));
  EXPECT_EQ(decision(get(third)), "deny: The person declined crm · delete_deal: this call wasn't made.");
  EXPECT_EQ(f.ask("connection_log", 3)["args"]["decision"], "asked-denied");

  // Nobody answers in time.
  f.hooks.limits.person = 100;
  auto fourth = f.hook("mcp__crm__delete_deal");
  f.reply(f.ask("connection_check", 4), asks);
  EXPECT_EQ(decision(get(fourth)),
            "deny: Acme's policy asks each time for CRM · delete_deal, and nobody answered (Nobody answered in time.): "
            "this call wasn't made.");
  // The log makes no difference between a no and no answer; both are asked-denied.
  EXPECT_EQ(f.ask("connection_log", 4)["args"]["decision"], "asked-denied");
  // Neither declining nor silence may leave an allowance behind for the tool.
  EXPECT_FALSE(session_tool_allowed(*f.run, "mcp__crm__delete_deal"));
}

TEST(SessionEndpoints, AwsCredentials) {
  Fixture f;
  auto unknown = f.spawn(answer_connector_aws(f.hooks, "r2", "prod"));
  EXPECT_EQ(brief(get(unknown)), R"(404 {"error":"no_run","message":"This session run has ended."})");
  // give_aws is not set yet, so this refusal comes from the run itself, which has no AWS entries.
  auto none = f.spawn(answer_connector_aws(f.hooks, "r1", "prod"));
  EXPECT_EQ(brief(get(none)), R"(403 {"error":"refused","message":"This session run has no AWS connection called prod."})");

  std::optional<AwsCredentials> given;
  // Takes the place of the real lookup. given is captured by reference, so the test can change
  // what the next call gets without setting the hook again.
  f.hooks.give_aws = [&given](std::shared_ptr<SessionRun>, std::string name)
      -> Task<std::expected<AwsCredentials, std::string>> {
    if (name != "prod" || !given) co_return std::unexpected(std::string("The person's Pelorcast sent no credentials."));
    co_return *given;
  };
  auto refused = f.spawn(answer_connector_aws(f.hooks, "r1", "prod"));
  // The lookup's error text goes out as the message, with status 403; 404 is only for a run that
  // is gone.
  EXPECT_EQ(brief(get(refused)), R"(403 {"error":"refused","message":"The person's Pelorcast sent no credentials."})");
  // Without a session token and an expiry, those members are left out of the answer, not sent as
  // null.
  given = AwsCredentials{"AKIAEXAMPLE", "secret", std::nullopt, std::nullopt};
  auto plain = f.spawn(answer_connector_aws(f.hooks, "r1", "prod"));
  EXPECT_EQ(brief(get(plain)),
            R"(200 {"credentials":{"Version":1,"AccessKeyId":"AKIAEXAMPLE","SecretAccessKey":"secret"}})");

  struct Case {
    std::int64_t ms;
    const char* text;
  };
  // The time is cut to whole seconds and never rounded up: 1767225659999 is one millisecond before
  // 00:01:00 and still reads 00:00:59. Credentials are thus never said to last longer than they
  // do.
  for (const Case& c : {Case{1767225600123, "2026-01-01T00:00:00Z"}, Case{1767225600000, "2026-01-01T00:00:00Z"},
                        Case{1767225659999, "2026-01-01T00:00:59Z"}}) {
    Json out = aws_credential_process_json({"AKIAEXAMPLE", "secret", "session", c.ms});
    EXPECT_EQ(dump_compact(out), std::string(R"({"Version":1,"AccessKeyId":"AKIAEXAMPLE","SecretAccessKey":"secret",)") +
                                     R"("SessionToken":"session","Expiration":")" + c.text + "\"}");
  }
}

// The same calls through a real server and socket, which also shows how a header turns into the
// relayed flag.
TEST(SessionEndpoints, ThroughTheFrontDoor) {
  Fixture f;
  f.grants({grant("crm", "cn_0123456789abcdef", 600000)});
  test::Served s;
  install_connector_routes(*s.host, f.hooks);
  auto post = [&](std::string_view path, std::string_view body, std::string_view extra) {
    // The request is written by hand on a new connection for each call. extra goes in between the
    // headers, so it has to end with its own line break or be empty.
    test::RawConnection c(s.port);
    std::string request = std::string("POST ") + std::string(path) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + test::kToken +
                          "\r\nContent-Type: application/json\r\n" + std::string(extra) +
                          "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                          std::string(body);
    EXPECT_TRUE(c.send(request));
    auto a = c.read_answer();
    return a ? std::to_string(a->status) + " " + a->body : std::string("no answer");
  };
  EXPECT_EQ(post("/api/connector/headers", R"({"run":"r1","server":"crm"})", ""),
            std::string(R"(200 {"headers":{"Authorization":"Bearer )") + kToken + "\"}}");
  // The run and the server are good, so the device header alone causes the refusal.
  EXPECT_EQ(post("/api/connector/hook", R"({"run":"r1","tool":"mcp__crm__find"})", "X-Pelorcast-Device: d1\r\n"),
            R"(403 {"error":"local_only"})");
  // A longer path under /api/connectors is left to the host, which has no such route here.
  EXPECT_EQ(post("/api/connectors/personal/other/connect", "{}", ""), R"(404 {"error":"no_route"})");
}

// The built host installs the family at start, with its runs found by
// their run tokens.
TEST(SessionEndpointsOnTheHost, LocalOnlyAndEndedRuns) {
  test::TempDir dir;
  // Port 0 lets the system choose a free one. The data folder and HOME lie in the temp folder, so
  // the host neither reads nor changes the files of whoever runs the test.
  test::HostProcess host({{"PORT", "0"},
                          {"PELORCAST_NO_BROWSER", "1"},
                          {"PELORCAST_DATA_DIR", (dir / "data").string()},
                          {"HOME", (dir / "home").string()}});
  auto url = host.wait_ready(60s);
  std::string token;
  // The host's own token is taken from the address it prints when ready; every request below needs
  // it. If the host did not start, its error output is shown.
  ASSERT_TRUE(url && RE2::PartialMatch(*url, R"(\?t=([A-Za-z0-9_-]+))", &token)) << host.err();
  auto post = [&](std::string_view path, std::string_view body, std::string extra = "") {
    auto r = test::http_request(host.port(), "POST", path, body,
                                "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n" + extra);
    return r ? std::to_string(r->status) + " " + r->body : std::string("no answer");
  };
  EXPECT_EQ(post("/api/connector/headers", R"({"run":"no-such-run","server":"crm"})"),
            R"(404 {"error":"no_run","headers":{}})");
  EXPECT_EQ(post("/api/connector/aws", R"({"run":"no-such-run","server":"prod"})"),
            R"(404 {"error":"no_run","message":"This session run has ended."})");
  // The hook answers 200 even for a run that is gone, because the refusal is in the body, where
  // Claude Code looks for the decision.
  EXPECT_EQ(post("/api/connector/hook", R"({"run":"no-such-run","tool":"mcp__crm__find"})"),
            R"(200 {"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
            R"("permissionDecisionReason":"This call's session run has ended."}})");
  // The body names no run, yet the answer is 403 and not 404: whether the request is local is
  // checked first.
  EXPECT_EQ(post("/api/connector/headers", "{}", "X-Pelorcast-Device: d1\r\n"), R"(403 {"error":"local_only"})");
}

}  // namespace
}  // namespace ax
