/*
 * Checks how a session's MCP servers are put together from its connectors, the machine's own
 * servers, secret ones, extras and the built-in browser, and who wins when names clash. The result
 * holds the servers for the run, the statuses to show, the names left out and the project servers
 * to switch off. deps() replaces the connection and product code with small lambdas, while own()
 * and conn() build the inputs. Statuses are compared as compact JSON text, so order and wording
 * count too. fill_missing_fields is tested apart, on plain JSON.
 */
#include "session_mcp/session_mcp_servers.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

// Stand-ins for the connection and product code: a connection's entry names
// it, a server serves the product when its URL says so.
SessionMcpDeps deps() {
  SessionMcpDeps d;
  d.host_port = 4630;
  d.endpoints = HostMcpEndpoints{true, true, true};
  // The made-up entry names its connection, so a test can tell that it came through this hook and
  // for whom.
  d.connection_server_entry = [](const SessionConnector& c) { return Json{{"via", "host"}, {"for", c.name}}; };
  d.connection_hook_record = [](const SessionConnector& c) { return Json{{"kind", c.kind}, {"name", c.name}}; };
  d.is_connector_server = [](std::string_view kind, const Json& entry, std::uint16_t) {
    return entry.value("url", "").find(std::string(kind)) != std::string::npos;
  };
  // "pcst" is reserved, and so is the empty name.
  d.is_valid_connection_name = [](std::string_view n) { return n != "pcst" && !n.empty(); };
  return d;
}

// Takes name, URL and scope for each server. Entries and scopes are looked up by name, so both
// must be filled for every name in the list.
OwnMcpServers own(std::vector<std::tuple<std::string, std::string, std::string>> servers) {
  OwnMcpServers o;
  for (auto& [name, url, scope] : servers) {
    o.names.push_back(name);
    o.entries[name] = Json{{"type", "http"}, {"url", url}};
    o.scopes[name] = scope;
  }
  return o;
}

SessionConnector conn(std::string name, std::string kind = "connection", std::string label = "") {
  return SessionConnector{std::move(name), std::move(kind), std::move(label), Json::object()};
}

// Puts a comma after each name, so one server gives "linear," and none gives an empty string.
std::string names(const SessionMcpServers& r) {
  std::string out;
  for (const auto& n : mcp_server_names(r.servers)) out += n + ",";
  return out;
}

TEST(SessionMcpServers, Table) {
  // One row per kind of clash: the inputs, then the expected names, statuses, left-out names and
  // project names. `what` labels a failing row.
  struct Case {
    const char* what;
    std::vector<SessionConnector> connectors;
    OwnMcpServers own;
    const char* servers;
    const char* statuses;
    std::vector<std::string> left_out;
    std::vector<std::string> project;
  } cases[] = {
      {"clash with this machine's own server",
       {conn("github")},
       own({{"github", "https://gh.example", "user"}}),
       "",
       R"([{"name":"github","status":"held","origin":"pelorcast","note":"this space's github connection is left out: this machine has its own MCP server called github (rename one of them)."}])",
       {"github"},
       {}},
      {"the second of two same-named connections is held",
       {conn("linear", "connection", "Team A"), conn("linear", "connection", "Team B")},
       {},
       "linear,",
       R"([{"name":"linear","status":null,"origin":"pelorcast","note":"Your linear connection in Team A — the agent uses it, never sees its token."},{"name":"linear","status":"held","origin":"pelorcast","note":"Team B's linear connection is left out: this machine has its own MCP server called linear (rename one of them)."}])",
       {"linear"},
       {}},
      {"a product connector replaces this machine's same server",
       {conn("db", "ostrinadb", "Ops")},
       own({{"db", "http://localhost/ostrinadb", "user"}}),
       "db,",
       R"([{"name":"db","status":null,"origin":"pelorcast","note":"Ops's OstrinaDB connection (your own db on this machine is left out)."}])",
       {},
       {}},
      {"other servers of the same product: project ones listed, user ones held",
       {conn("vlch", "vellichord")},
       own({{"design", "https://x/vellichord", "project"}, {"design2", "https://y/vellichord", "user"},
            {"other", "https://z", "user"}}),
       "design2,vlch,",
       R"([{"name":"design","status":"held","origin":"machine","note":"Your own Vellichord server is left out: this session uses this space's connection (vlch)."},{"name":"design2","status":"held","origin":"machine","note":"Your own Vellichord server is left out: this session uses this space's connection (vlch)."}])",
       {},
       {"design"}},
      {"a product connector whose name is taken by something else",
       {conn("lp", "lumenpost")},
       own({{"lp", "https://unrelated", "user"}}),
       "",
       "[]",
       {"lp"},
       {}},
      {"this machine's own pcst",
       {},
       own({{"pcst", "https://p", "user"}}),
       "",
       "[]",
       {"pcst"},
       {}},
  };
  for (const auto& c : cases) {
    // Notes, extras and browser are switched off here, so the rows depend on connectors and own
    // servers alone.
    auto r = build_session_mcp_servers(c.connectors, Json::array(), "tok", c.own, false, nullptr, deps());
    // A listed name is not always a usable server. The user-scope "design2" is held yet listed,
    // because an entry must take the place of the user's own; the project-scope "design" is
    // switched off through project_names instead.
    EXPECT_EQ(names(r), c.servers) << c.what;
    EXPECT_EQ(dump_compact(r.statuses), c.statuses) << c.what;
    EXPECT_EQ(r.left_out, c.left_out) << c.what;
    EXPECT_EQ(r.project_names, c.project) << c.what;
  }
}

TEST(SessionMcpServers, EntriesHooksNotesExtrasSecretsBrowser) {
  auto d = deps();
  // Just "vault-a" is new. "mine" clashes with the machine's own server and "extra" with the one
  // added by the extras callback, so neither secret entry may be used.
  d.secret_mcp_servers = [] {
    return std::vector<std::pair<std::string, Json>>{{"vault-a", Json{{"url", "https://a"}}},
                                                     {"mine", Json{{"url", "https://m"}}},
                                                     {"extra", Json{{"url", "https://e"}}}};
  };
  // The first two notes become statuses. The reserved name, the bare "random", the number and the
  // name that is no string are skipped without an error.
  Json notes = Json::parse(R"([{"kind":"connection","name":"x"},{"name":"otrn","note":"Ask your team."},
                               {"kind":"connection","name":"pcst"},{"name":"random"},5,{"name":7}])");
  McpExtras extras = [](Json& servers, Json& statuses) {
    servers["extra"] = Json{{"url", "https://extra"}};
    statuses.push_back(Json{{"name", "extra"}});
  };
  auto r = build_session_mcp_servers({conn("gh", "connection", "")}, notes, "tok",
                                     own({{"mine", "https://m", "user"}}), true, extras, d);
  // The order shows the steps: connections, extras, secrets, then the browser. Extras come before
  // secrets, which is why "extra" keeps the callback's URL below.
  EXPECT_EQ(names(r), "gh,extra,vault-a,pcst_browser,");
  EXPECT_EQ(r.servers["gh"], (Json{{"via", "host"}, {"for", "gh"}}));
  EXPECT_EQ(r.servers["extra"]["url"], "https://extra");
  // The address is made from host_port in deps(), and the session's token goes into the header.
  EXPECT_EQ(dump_compact(r.servers["pcst_browser"]),
            R"({"type":"http","url":"http://127.0.0.1:4630/mcp/browser","headers":{"Authorization":"Bearer tok"}})");
  EXPECT_TRUE(r.browser_added);
  // The secret "extra" that lost to the callback is not reported here, unlike "mine".
  EXPECT_EQ(r.left_out, std::vector<std::string>{"mine"});
  ASSERT_EQ(r.hook_records.size(), 1u);
  EXPECT_EQ(r.hook_records[0], (Json{{"kind", "connection"}, {"name", "gh"}}));
  EXPECT_EQ(dump_compact(r.statuses[1]), R"({"name":"x","status":"unavailable","origin":"pelorcast","note":""})");
  // Index 0 is the status of "gh", so the two notes follow at 1 and 2 and the callback's own
  // status comes last.
  EXPECT_EQ(dump_compact(r.statuses[2]),
            R"({"name":"otrn","status":"unavailable","origin":"pelorcast","note":"Ask your team."})");
  EXPECT_EQ(r.statuses[3], (Json{{"name", "extra"}}));
  EXPECT_EQ(r.statuses.size(), 4u);

  // The browser is asked for, but the machine already has a server of that name, so the name is
  // left out and browser_added stays false. The notes may also be null instead of a list.
  auto held = build_session_mcp_servers({}, Json(), "tok", own({{"pcst_browser", "https://b", "user"}}), true,
                                        nullptr, deps());
  EXPECT_FALSE(held.browser_added);
  EXPECT_FALSE(held.servers.contains("pcst_browser"));
  EXPECT_EQ(held.left_out, std::vector<std::string>{"pcst_browser"});
}

// While the host does not answer its held and browser endpoints, a run gets
// no entry pointing at them: the project server is still switched off, the
// user's own one stays as it is, no browser is promised.
TEST(SessionMcpServers, NoEntryForAnEndpointThatDoesNotAnswer) {
  auto d = deps();
  d.endpoints = HostMcpEndpoints{};
  auto r = build_session_mcp_servers(
      {conn("vlch", "vellichord")}, Json::array(), "tok",
      own({{"design", "https://x/vellichord", "project"}, {"design2", "https://y/vellichord", "user"}}), true, nullptr,
      d);
  EXPECT_EQ(names(r), "vlch,");
  // Switching off a project server needs no entry, so it works without the endpoints.
  EXPECT_EQ(r.project_names, std::vector<std::string>{"design"});
  EXPECT_FALSE(r.browser_added);
  // "design2" was not held this time, so a status calling it held would mislead the user.
  for (const Json& status : r.statuses) EXPECT_NE(status["name"], "design2") << status;
}

TEST(SessionMcpServers, FillMissingFieldsNeverOverwrites) {
  // Returns a function that keeps the given fields and list for later use on a target.
  auto fill = fill_missing_fields(Json::parse(R"({"a":1,"b":2,"c":3})"), Json::parse(R"([{"x":1}])"));
  // "a" keeps its value and "b" counts as present although it is null, so just "c" is added.
  Json target = Json::parse(R"({"a":"mine","b":null})");
  // The target is changed in place, while the list comes back as the result, with the caller's
  // items first.
  Json list = fill(target, Json::parse(R"([{"y":2}])"));
  EXPECT_EQ(target, Json::parse(R"({"a":"mine","b":null,"c":3})"));
  EXPECT_EQ(list, Json::parse(R"([{"y":2},{"x":1}])"));
}

}  // namespace
}  // namespace ax
