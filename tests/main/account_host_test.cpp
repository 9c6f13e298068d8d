// The person's team-service sign-in through the built ax-host: the account
// routes over HTTP against the stand-in team service, the test playing the
// browser on the loopback return address the host gives.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/query_string.hpp"
#include "support/fake_team_service.hpp"
#include "support/host_process.hpp"
#include "support/port_server.hpp"
#include "support/screen_socket.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Tries the condition every 50 ms until it holds or the limit has passed. The call after the loop
// gives a last chance to a condition that came true during the final sleep. The condition may run
// many times, so it must bear repeating.
template <class F>
bool eventually(F condition, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// Gives each test its own data directory, team service and, once start() has run, host process.
// start() must come before any call to the host because it fills in the token and the header;
// files in the data directory and the service's answers can be prepared ahead of it. sign_in()
// then opens a sign-in, and finish() plays the browser coming back.
class AccountHost : public ::testing::Test {
 protected:
  // Entries in extra are written over the defaults, so a test can replace them as well as add to
  // them. PORT 0 lets the system pick a free port, which is read back through host->port().
  void start(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env{{"PORT", "0"},
                                           {"PELORCAST_DATA_DIR", data.string()},
                                           {"AMBRODYN_SITE", fake.url() + "/"},
                                           {"PELORCAST_NO_BROWSER", "1"}};
    for (auto& [k, v] : extra) env[k] = v;
    host.emplace(env);
    auto url = host->wait_ready();
    ASSERT_TRUE(url) << host->err();
    // The token is what follows "?t=", three characters long: an address ending in "?t=abc" gives
    // "abc".
    token = url->substr(url->find("?t=") + 3);
    auth = "Authorization: Bearer " + token + "\r\n";
  }
  // A test that started a host also checks that SIGTERM ends it with code 0; one that never got
  // that far has nothing to stop.
  void TearDown() override {
    if (!host) return;
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait_exit(), 0) << host->err();
  }

  // An unexpected status is recorded but does not stop the test, and the body is parsed either
  // way, so the routes called here must answer with JSON on errors too, the 404 included. No
  // answer at all gives a null value after the failure is noted.
  Json call(const std::string& method, const std::string& path, int expected = 200) {
    auto r = test::http_request(host->port(), method, path, {}, auth, 60s);
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return Json();
    }
    EXPECT_EQ(r->status, expected) << method << " " << path << ": " << r->body;
    return Json::parse(r->body);
  }
  Json status() { return call("GET", "/api/account"); }

  // The sign-in address's return port and its query.
  struct Start {
    std::string url;
    std::uint16_t port = 0;
    QueryMap query;
  };
  // Asks for the address a browser would open and takes it apart without visiting it. The return
  // address inside it names the loopback port that finish() calls.
  Start sign_in() {
    Start out;
    out.url = call("POST", "/api/account/sign-in")["url"];
    out.query = parse_query_string(out.url.substr(out.url.find('?') + 1));
    const std::string back = out.query["return"];
    EXPECT_TRUE(back.starts_with("http://127.0.0.1:") && back.ends_with("/auth")) << back;
    out.port = static_cast<std::uint16_t>(std::stoi(back.substr(17)));
    return out;
  }
  // Sends no authorization header, as a browser sent back by the team service has none. An empty
  // result means that nothing answered, which the tests take as a closed return port.
  std::optional<test::PlainResponse> browse(std::uint16_t port, const std::string& target) {
    return test::http_request(port, "GET", target, {}, {}, 60s);
  }
  // The state is a parameter so that a test can also come back with a wrong one.
  std::optional<test::PlainResponse> finish(const Start& s, const std::string& state) {
    return browse(s.port, "/auth?code=the-code&app_state=" + state);
  }

  test::TempDir dir;
  // Built from dir, which therefore has to be declared before it. The host is declared after the
  // directory and the team service, so it is destroyed before them.
  fs::path data = dir / "data";
  test::FakeTeamService fake;
  std::optional<test::HostProcess> host;
  std::string token;
  std::string auth;
};

// The next "changed" message of a window's event stream whose kind is
// `kind` (others, store changes among them, are passed over); the close or
// time-out text when none comes.
std::string next_change(test::ScreenSocket& window, std::string_view kind) {
  // The bound keeps a stream busy with other kinds from holding the test up without end.
  for (int i = 0; i < 20; ++i) {
    Json m = window.next_of("changed");
    // A text in place of a message says why none came; handing it on makes it show up in the
    // failed comparison.
    if (!m.is_object()) return m.is_string() ? m.get<std::string>() : "other messages only";
    if (m.value("kind", "") == kind) return dump_compact(m);
  }
  return "other changes only";
}

TEST_F(AccountHost, BrowserSignInThenTeamsThenSignOut) {
  fake.configure(Json::parse(R"({"sub": "u-77", "user": {"name": "Ana", "email": "Ana.Lima@Example.ORG"},
    "teams": [{"id": "t1", "name": "One", "slug": "one"}, {"id": "t2", "name": "Two", "slug": "two"}]})"));
  start();
  Json before = status();
  // The host was given this address with a slash at the end and reports it without one.
  EXPECT_EQ(before["site"], fake.url());
  EXPECT_EQ(before["signedIn"], false);
  EXPECT_EQ(before["pending"], false);
  // Reading the status while signed out asks the team service for no ticket.
  EXPECT_TRUE(fake.requests("/api/apps/ticket").empty());

  Start s = sign_in();
  EXPECT_TRUE(s.url.starts_with(fake.url() + "/api/auth/google/start?app=pelorcast&platform=linux&return=")) << s.url;
  EXPECT_EQ(status()["pending"], true);
  // A wrong state is answered with 400 but leaves the sign-in pending, so the right return can
  // still complete it.
  auto wrong = finish(s, "not-the-state");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 400);
  EXPECT_NE(wrong->body.find("Sign-in did not match"), std::string::npos);
  EXPECT_EQ(status()["pending"], true);

  auto right = finish(s, s.query["app_state"]);
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 200);
  EXPECT_NE(right->body.find("<h1>Signed in to Pelorcast</h1>"), std::string::npos);
  EXPECT_NE(right->headers.find("Cache-Control: no-store"), std::string::npos);
  // The file holds the session token, so only its owner may read or write it.
  EXPECT_EQ(test::file_mode(data / "account.json"), 0600u);
  Json file = Json::parse(test::read_text(data / "account.json"));
  EXPECT_EQ(file["user"]["email"], "ana.lima@example.org");
  EXPECT_EQ(file["user"]["id"], "u-77");
  // Polled, not read once, since the browser may get its page before the sign-in stops counting as
  // pending.
  ASSERT_TRUE(eventually([&] { return status()["pending"] == false; }));
  Json after = status();
  EXPECT_EQ(after["signedIn"], true);
  EXPECT_EQ(after["user"]["id"], "u-77");
  EXPECT_EQ(after["teams"].size(), 2u);
  EXPECT_EQ(after["teams"][1]["slug"], "two");
  EXPECT_TRUE(after["teamsAt"].is_number());
  EXPECT_EQ(after["error"], nullptr);

  Json out = call("POST", "/api/account/sign-out");
  EXPECT_EQ(out["signedIn"], false);
  EXPECT_FALSE(fs::exists(data / "account.json"));
  EXPECT_TRUE(fs::exists(data / "teams.json"));
  auto logout = fake.requests("/api/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0]["headers"]["authorization"], "Bearer " + file["token"].get<std::string>());
  (void)call("POST", "/api/account/sign-out");
  // The second sign-out finds no session to end, so the count of logout requests stays at one.
  EXPECT_EQ(fake.requests("/api/auth/logout").size(), 1u);
  // Not a route.
  (void)call("GET", "/api/account/sign-in", 404);
}

// Other windows reload what depends on who is signed in.
TEST_F(AccountHost, EveryWindowHearsOfASignInAndASignOut) {
  start();
  // Connected before the sign-in begins, so the change message cannot go out before the window
  // listens.
  test::ScreenSocket window(host->port(), token, "/ws/vq/events");
  Start s = sign_in();
  auto right = finish(s, s.query["app_state"]);
  ASSERT_TRUE(right);
  ASSERT_EQ(right->status, 200);
  // Compared as a whole text, so any further field in the message would fail the test.
  EXPECT_EQ(next_change(window, "account"), R"({"t":"changed","kind":"account"})");
  (void)call("POST", "/api/account/sign-out");
  EXPECT_EQ(next_change(window, "account"), R"({"t":"changed","kind":"account"})");
}

TEST_F(AccountHost, ASecondStartReplacesTheFirstAndALateOneExpires) {
  // Shortens the limit so that the unanswered sign-in at the end runs out in about 3 s. The second
  // sign-in has to be finished within the same time.
  start({{"VQ_SIGN_IN_LIMIT_MS", "3000"}});
  Start first = sign_in();
  Start second = sign_in();
  EXPECT_NE(first.query["app_state"], second.query["app_state"]);
  // A new sign-in closes the return port of the one before it, so the old port must stop
  // answering.
  EXPECT_TRUE(eventually([&] { return !browse(first.port, "/auth"); }));
  auto early = finish(second, second.query["app_state"]);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 200);

  // Cancelled: nothing pending, no text.
  Start third = sign_in();
  Json cancelled = call("POST", "/api/account/sign-in/cancel");
  EXPECT_EQ(cancelled["pending"], false);
  EXPECT_EQ(cancelled["error"], nullptr);
  EXPECT_TRUE(eventually([&] { return !browse(third.port, "/auth"); }));

  // No return within the limit.
  Start late = sign_in();
  // Nobody returns to this one, so only the time limit can end it. Unlike a cancelled sign-in, it
  // leaves an error text.
  ASSERT_TRUE(eventually([&] { return status()["pending"] == false; }));
  EXPECT_EQ(status()["error"], "The sign-in took too long. Try again.");
  EXPECT_TRUE(eventually([&] { return !browse(late.port, "/auth"); }));
}

TEST_F(AccountHost, TicketFailuresShowInTheStatus) {
  start();
  Start s = sign_in();
  ASSERT_TRUE(finish(s, s.query["app_state"]));
  ASSERT_EQ(status()["signedIn"], true);

  fake.script("/api/apps/ticket", Json::parse(R"([{"status": 500, "json": {}}])"));
  Json refused = call("POST", "/api/account/refresh");
  // A 500 says nothing about the session, so the person stays signed in and only the error is set;
  // the 401 further down does end it.
  EXPECT_EQ(refused["error"], "127.0.0.1 refused a ticket (500).");
  EXPECT_EQ(refused["signedIn"], true);

  // Two fresh calls within 15 s of that request: one delayed refresh.
  const std::size_t asked = fake.requests("/api/apps/ticket").size();
  (void)call("POST", "/api/account/fresh");
  (void)call("POST", "/api/account/fresh");
  // Both calls have been answered and no request has gone out yet.
  EXPECT_EQ(fake.requests("/api/apps/ticket").size(), asked);
  // The refresh may first wait out the 15 s, so the limit is raised to 40 s.
  ASSERT_TRUE(eventually([&] { return fake.requests("/api/apps/ticket").size() == asked + 1; }, 40s));
  // Leaves time for a second request to show itself, in case the two calls were not joined into
  // one.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(fake.requests("/api/apps/ticket").size(), asked + 1);

  fake.script("/api/apps/ticket", Json::parse(R"([{"status": 401, "json": {}}])"));
  // A 401 ends the session: the account file goes and the status has no teams, though teams.json
  // stays on disk.
  Json gone = call("POST", "/api/account/refresh");
  EXPECT_EQ(gone["signedIn"], false);
  EXPECT_EQ(gone["teams"], Json::array());
  EXPECT_EQ(gone["teamsAt"], nullptr);
  EXPECT_EQ(gone["error"], "You were signed out (the session ended or was revoked on 127.0.0.1).");
  EXPECT_FALSE(fs::exists(data / "account.json"));
  EXPECT_TRUE(fs::exists(data / "teams.json"));
}

TEST_F(AccountHost, UnreachableTeamServiceIsOffline) {
  const test::ReservedPort closed;
  // Written before start(), so the host comes up signed in without a trip through the browser. An
  // unreachable service then shows as offline and does not sign the person out.
  test::put_text(data / "account.json", R"({"token":"acct-x","expiresAt":1,"user":{"id":null,"email":"a@b.c"}})");
  start({{"AMBRODYN_SITE", closed.url()}});
  Json s = status();
  EXPECT_EQ(s["signedIn"], true);
  EXPECT_EQ(s["offline"], true);
  EXPECT_EQ(s["error"], "127.0.0.1 cannot be reached.");
}

TEST_F(AccountHost, TheSignInAddressGoesToTheBrowser) {
  // The fake opener's directory goes first in PATH so that it is found before a real one.
  // PELORCAST_NO_BROWSER has to be turned back to 0, as start() sets it to 1.
  start({{"PATH", (test::source_dir() / "tests/fakes/opener").string() + ":" + std::getenv("PATH")},
         {"FAKE_OPENER_RECORD", (dir / "opened").string()},
         {"PELORCAST_NO_BROWSER", "0"}});
  Start s = sign_in();
  // The file can exist before its text is complete, so first its presence and then its contents
  // are waited for.
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "opened"); }));
  EXPECT_TRUE(eventually([&] { return test::read_text(dir / "opened") == s.url + "\n"; }))
      << test::read_text(dir / "opened");
}

}  // namespace
}  // namespace ax
