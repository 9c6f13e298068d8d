/*
 * Checks how an API request is matched to a family of handlers and what the dispatch does with it.
 * Matching depends on method, path and a few facts of the host, so the tests set those facts on a
 * FakeHost before they ask. The first tests look at the match alone; the later ones run
 * dispatch_api whole, with small handlers installed per family. A handler may decline a request,
 * which then moves on until a no_route answer ends it.
 */
#include "server/api_dispatch.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/version.hpp"
#include "fake_host.hpp"

namespace ax {
namespace {

using F = ApiFamily;

// The models_and_accounts family is printed as "rest", since unmatched paths land there. The
// switch has no default, so a compiler can warn when a new family lacks its case; the "?" is
// reached just by a value outside the enum.
const char* family_name(F f) {
  switch (f) {
    case F::page_frames: return "page_frames";
    case F::host: return "host";
    case F::account: return "account";
    case F::speech: return "speech";
    case F::relay: return "relay";
    case F::desktop_app: return "desktop_app";
    case F::port_forwards: return "port_forwards";
    case F::connections: return "connections";
    case F::connectors: return "connectors";
    case F::claude_accounts: return "claude_accounts";
    case F::agent: return "agent";
    case F::verified: return "verified";
    case F::vq: return "vq";
    case F::pages: return "pages";
    case F::secrets: return "secrets";
    case F::event_subs: return "event_subs";
    case F::browser: return "browser";
    case F::share: return "share";
    case F::plugins: return "plugins";
    case F::mcp_registry: return "mcp_registry";
    case F::commands: return "commands";
    case F::mcp: return "mcp";
    case F::models_and_accounts: return "rest";
    case F::sessions: return "sessions";
  }
  return "?";
}

// Puts a match into one string for the tables: the family, then the captures, each after a bar. A
// DELETE of /api/page-frames/abcdefghijklmnop becomes "page_frames|abcdefghijklmnop". When no_app
// is set it stands in place of the family name, as the family then doesn't decide the answer.
std::string taken_by(const test::FakeHost& host, std::string_view method, std::string_view path) {
  ApiRouteMatch m = match_api_route(method, path, host);
  std::string out = m.no_app ? "no_app" : family_name(m.family);
  for (const auto& c : m.captures) out += "|" + c;
  return out;
}

TEST(ApiDispatch, RouteTable) {
  test::FakeHost host;
  // The windows rows need the desktop app and the claude-accounts row needs a device id. Without
  // these two facts the table below would give no_app and rest for them.
  host.services.insert(HostService::desktop_app);
  host.device = "dev1";
  const std::string id = "0f8e3a2c-1b4d-4e5f-8a9b-0c1d2e3f4a5b";
  // The same id in capitals. The share row takes the lowercase form, so this one ends in rest.
  const std::string upper = "0F8E3A2C-1B4D-4E5F-8A9B-0C1D2E3F4A5B";
  struct Case {
    std::string method, path, family;
  };
  // A known path with a method it has no row for goes on to a wider row or to rest; it isn't an
  // error at this stage. So DELETE of forwards/8080 is port_forwards with the port captured, but
  // GET of it, or a DELETE with the six digits 123456, goes to agent. Narrow rows must therefore
  // win over wide ones: connectionsx under /api/agent still belongs to connections, and POST of
  // /api/vq/verified to verified, while GET and PUT of it go to vq.
  const Case cases[] = {
      {"POST", "/api/page-frames", "page_frames"},
      {"GET", "/api/page-frames", "rest"},
      {"DELETE", "/api/page-frames/abcdefghijklmnop", "page_frames|abcdefghijklmnop"},
      {"DELETE", "/api/page-frames/short", "rest"},
      {"GET", "/api/host", "host"},
      {"POST", "/api/host", "rest"},
      {"GET", "/api/account", "account"},
      {"POST", "/api/account/sign-in/cancel", "account"},
      {"GET", "/api/account/sign-in", "rest"},
      {"PUT", "/api/relay", "relay"},
      {"DELETE", "/api/relay", "rest"},
      {"GET", "/api/relay/log", "relay"},
      {"GET", "/api/speech/", "speech"},
      {"POST", "/api/speech/transcribe", "speech"},
      {"GET", "/api/speech", "rest"},
      {"POST", "/api/pairing/abcdef/allow", "relay|abcdef|allow"},
      {"POST", "/api/pairing/abcde/allow", "rest"},
      {"POST", "/api/pairing/abcdef/allowx", "rest"},
      {"DELETE", "/api/devices/device1", "relay|device1"},
      {"GET", "/api/app/update", "desktop_app"},
      {"POST", "/api/app/windows/open", "desktop_app"},
      {"GET", "/api/app/windows/", "rest"},
      {"POST", "/api/app/windows/focus", "rest"},
      {"POST", "/api/open-url", "desktop_app"},
      {"POST", "/api/agent/forwards", "port_forwards"},
      {"DELETE", "/api/agent/forwards/8080", "port_forwards|8080"},
      {"GET", "/api/agent/forwards/8080", "agent"},
      {"DELETE", "/api/agent/forwards/123456", "agent"},
      {"GET", "/api/connections", "connections"},
      {"POST", "/api/connections/t1/add", "connections"},
      {"GET", "/api/agent/connectionsx", "connections"},
      {"GET", "/api/connectors", "connectors"},
      {"PUT", "/api/connector/x", "connectors"},
      {"GET", "/api/agent/connectorsx", "connectors"},
      {"GET", "/api/agent", "agent"},
      {"GET", "/api/agentx", "rest"},
      {"GET", "/api/agents/x", "rest"},
      {"GET", "/api/claude-accounts", "claude_accounts"},
      {"POST", "/api/vq/verified", "verified"},
      {"GET", "/api/vq/verified", "vq"},
      {"PUT", "/api/vq/verified", "vq"},
      {"GET", "/api/vq/sessions", "vq"},
      {"GET", "/api/vq", "rest"},
      {"GET", "/api/pages", "pages"},
      {"DELETE", "/api/pages/p1", "pages"},
      {"GET", "/api/pagesx", "rest"},
      {"POST", "/api/secrets/x", "secrets"},
      {"PATCH", "/api/events/subs/s1", "event_subs"},
      {"PUT", "/api/browser", "browser"},
      {"GET", "/api/share/teams", "share"},
      {"GET", "/api/teams/t1/members", "share|t1"},
      {"PUT", "/api/sessions/" + id + "/share", "share|" + id},
      {"GET", "/api/sessions/" + upper + "/share", "rest"},
      {"GET", "/api/plugins", "plugins"},
      {"POST", "/api/plugins/enable", "plugins|enable"},
      {"POST", "/api/plugins/remove", "rest"},
      {"GET", "/api/registry/mcp", "mcp_registry"},
      {"GET", "/api/commands", "commands"},
      {"POST", "/api/mcp/servers", "mcp"},
      {"GET", "/api/mcpx", "rest"},
      {"GET", "/api/sessions", "rest"},
      {"GET", "/api/unknown", "rest"},
  };
  for (const Case& c : cases) EXPECT_EQ(taken_by(host, c.method, c.path), c.family) << c.method << " " << c.path;
}

TEST(ApiDispatch, RowsThatDependOnTheHost) {
  test::FakeHost host;  // no desktop app, no device id yet
  EXPECT_EQ(taken_by(host, "GET", "/api/app/windows"), "no_app");
  // Without the app a windows path is no_app even with this method and name, while the update path
  // below keeps its family.
  EXPECT_EQ(taken_by(host, "DELETE", "/api/app/windows/anything"), "no_app");
  EXPECT_EQ(taken_by(host, "GET", "/api/app/update"), "desktop_app");
  // With no device id the row doesn't match at all, so the request goes to rest instead of
  // failing.
  EXPECT_EQ(taken_by(host, "GET", "/api/claude-accounts"), "rest");
  // No handler is installed on this host, so the 503 and its sentence come from the dispatch
  // itself.
  ApiRequest a_request{{}, "POST", "/api/app/windows/open", Json::object(), {}, {}};
  auto a = test::run_task(dispatch_api(host, a_request));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(dump_compact(a.body), R"({"error":"no_app","message":"Only the Pelorcast app has windows."})");
}

TEST(ApiDispatch, HostSummary) {
  test::FakeHost host;
  host.lan_mode = true;
  host.listen_port = 4711;
  ::setenv("PELORCAST_HOSTNAME", "box-7", 1);
  // The variable has to be set before the first request that builds the summary, because the name
  // found then is kept.
  ApiRequest a_request{{}, "GET", "/api/host", Json::object(), {}, {}};
  auto a = test::run_task(dispatch_api(host, a_request));
  // The name and home are read once, not at every request.
  ::setenv("PELORCAST_HOSTNAME", "box-8", 1);
  ApiRequest again_request{{}, "GET", "/api/host", Json::object(), {}, {}};
  auto again = test::run_task(dispatch_api(host, again_request));
  ::unsetenv("PELORCAST_HOSTNAME");
  EXPECT_EQ(a.status, 200);
  // The variable says box-8 by now; an equal body shows that the second request did not read it
  // again.
  EXPECT_EQ(again.body, a.body);
  Json want = Json::object();
  want["hostname"] = "box-7";
  want["platform"] = "linux";
  want["home"] = home_dir_or_root();
  want["version"] = "0.8.4";
  want["lan"] = true;
  want["insecureLan"] = true;
  want["port"] = 4711;
  // Compared as text, so the order of the keys counts as well as their values. A key added to the
  // summary has to be added to want at the same place.
  EXPECT_EQ(dump_compact(a.body), dump_compact(want));
}

TEST(ApiDispatch, FamiliesAndTheFallThrough) {
  test::FakeHost host;
  // Runs one request through the whole dispatch and gives "status body", so that one comparison
  // covers both. The body is an empty object; what varies is method, path and query.
  auto dispatch = [&](std::string method, std::string path, QueryMap q = {}) {
    ApiRequest a_request{{}, method, path, Json::object(), q, {}};
    auto a = test::run_task(dispatch_api(host, a_request));
    return std::to_string(a.status) + " " + dump_compact(a.body);
  };
  EXPECT_EQ(dispatch("GET", "/api/pages"), R"(404 {"error":"no_route"})");  // not installed yet
  // Handlers are looked up at dispatch time: the same host answered 404 a line earlier and serves
  // the family once this is installed.
  host.api_handlers().install(F::pages, [](ApiRequest& r, const std::vector<std::string>&)
                                  -> Task<std::optional<ApiAnswer>> { co_return json_answer(200, {{"p", r.path}}); });
  EXPECT_EQ(dispatch("GET", "/api/pages/x"), R"(200 {"p":"/api/pages/x"})");

  host.api_handlers().install(F::models_and_accounts,
                              [](ApiRequest& r, const std::vector<std::string>&) -> Task<std::optional<ApiAnswer>> {
                                if (r.path == "/api/models") co_return json_answer(200, {{"m", 1}});
                                // An empty result means that this handler doesn't take the path,
                                // which is different from answering 404. The request then moves on
                                // to the sessions family, and with no handler there it ends in
                                // no_route.
                                co_return std::nullopt;
                              });
  EXPECT_EQ(dispatch("GET", "/api/models"), R"(200 {"m":1})");
  EXPECT_EQ(dispatch("GET", "/api/unknown"), R"(404 {"error":"no_route"})");
  host.api_handlers().install(F::sessions, [](ApiRequest&, const std::vector<std::string>&)
                                  -> Task<std::optional<ApiAnswer>> { co_return json_error_answer(404, "no_route"); });
  EXPECT_EQ(dispatch("GET", "/api/unknown"), R"(404 {"error":"no_route"})");

  host.device = "d1";
  host.api_handlers().install(F::claude_accounts,
                              [](ApiRequest&, const std::vector<std::string>& c) -> Task<std::optional<ApiAnswer>> {
                                // Sends the captures back as a JSON array, so the test can see
                                // what the dispatch passed to the handler.
                                co_return json_answer(200, Json(c));
                              });
  // Without a query the machine is this one, written as dev- before the device id: d1 gives
  // dev-d1. A machine in the query replaces it, and a space is added as a second capture.
  EXPECT_EQ(dispatch("GET", "/api/claude-accounts"), R"(200 ["dev-d1"])");
  EXPECT_EQ(dispatch("GET", "/api/claude-accounts", {{"machine", "m2"}, {"space", "t1"}}), R"(200 ["m2","t1"])");
}

}  // namespace
}  // namespace ax
