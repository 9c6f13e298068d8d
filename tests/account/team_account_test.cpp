// The team-service account against the stand-in team service: the ticket
// and its cache, the team list and its revision, 401s, an unreachable or
// refusing service, sign-out (also while a ticket request is under way), the
// delayed refresh, and the browser sign-in with its loopback return.
#include "account/team_account.hpp"

#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "account/account_file.hpp"
#include "account/account_provider.hpp"
#include "account/sign_in.hpp"
#include "common/query_string.hpp"
#include "support/fake_team_service.hpp"
#include "support/io_threads.hpp"
#include "support/port_server.hpp"
#include "support/test_support.hpp"
#include "support/tiny_http_server.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t kExp = 2'000'000'000;  // the tickets' exp, in seconds

// The account file of someone already signed in. The default token differs from the acct-1 that
// the browser sign-in test expects, so the two sources can be told apart. `expiresAt` lies far
// behind the tests' clock, and tickets are still given for this account.
Json signed_in_file(std::string token = "acct-0") {
  Json user = Json::object();
  user["id"] = nullptr;
  user["name"] = "Pat";
  user["email"] = "pat@example.com";
  user["picture"] = nullptr;
  Json out = Json::object();
  out["token"] = std::move(token);
  out["expiresAt"] = 1;
  out["user"] = std::move(user);
  return out;
}

// Waits up to 20 s for a condition.
template <class F>
bool eventually(F condition) {
  // 400 rounds of 50 ms make the 20 s; the time the condition itself takes comes on top. The check
  // after the loop catches a condition that turned true during the last sleep.
  for (int i = 0; i < 400; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// The browser's side of a sign-in: where the address sends it back.
struct Return {
  std::uint16_t port = 0;
  std::string path;
  QueryMap query;
};

Return return_of(const std::string& url) {
  Return out;
  QueryMap q = parse_query_string(url.substr(url.find('?') + 1));
  const std::string& back = q["return"];
  const std::string prefix = "http://127.0.0.1:";
  EXPECT_TRUE(back.starts_with(prefix)) << back;
  // The search starts behind the prefix because the prefix has slashes of its own.
  std::size_t slash = back.find('/', prefix.size());
  out.port = static_cast<std::uint16_t>(std::stoi(back.substr(prefix.size(), slash - prefix.size())));
  out.path = back.substr(slash);
  // Moved last: `back` refers to a string inside `q`.
  out.query = std::move(q);
  return out;
}

// Plays the browser's request to the loopback address. An empty result means no answer came, which
// the tests take as the sign of a closed callback server.
std::optional<test::PlainResponse> browse(std::uint16_t port, const std::string& target) {
  return test::http_request(port, "GET", target);
}

class TeamAccountTest : public ::testing::Test {
 protected:
  TeamAccountTest() {
    // One hour before the tickets run out, so a ticket counts as fresh unless a test moves the
    // clock. `kExp` is in seconds and the clock in milliseconds, hence the factor.
    clock_ms = kExp * 1000 - 3'600'000;
    fake.configure(Json{{"claims", Json{{"exp", kExp}}}});
  }

  std::shared_ptr<Account> make_account(std::string base = {}) {
    AccountSettings settings;
    const std::string url = base.empty() ? fake.url() : base;
    // The callback owns a copy of the address, because the account outlives this function's
    // locals.
    settings.base_url = [url] { return url; };
    settings.now_ms = [this] { return clock_ms.load(); };
    // Records the address where a real host would open a browser. The mutex is there because the
    // callback may run on one of the io threads.
    settings.open_browser = [this](const std::string& url) {
      std::lock_guard lock(mu);
      opened.push_back(url);
    };
    settings.refresh_interval = interval;
    settings.sign_in_limit = sign_in_limit;
    if (short_limits) settings.ticket_limit = settings.exchange_limit = settings.logout_limit = 500ms;
    return Account::make(data, io.executor(), settings);
  }
  void sign_in_file(std::string token = "acct-0") {
    ASSERT_TRUE(write_account_file(data, signed_in_file(std::move(token))));
  }
  // How many ticket requests reached the team service. An unchanged count after a call shows that
  // the kept ticket was used.
  std::size_t tickets() const { return fake.requests("/api/apps/ticket").size(); }

  // With `force` a new ticket is requested even while the kept one is good.
  TicketOutcome ticket(Account& a, bool force = false) { return io.run(get_team_ticket(a, force)); }
  Json status(Account& a) { return io.run(account_status(a)); }

  test::TempDir dir;
  fs::path data = dir / "data";
  test::FakeTeamService fake;
  std::atomic<std::int64_t> clock_ms{0};
  std::chrono::milliseconds interval{15'000};
  std::chrono::milliseconds sign_in_limit{600'000};
  bool short_limits = false;  // 500 ms for each request to the team service
  std::mutex mu;
  std::vector<std::string> opened;
  test::IoThreads io;  // last: its threads end first
};

TEST_F(TeamAccountTest, TicketIsKeptWhileMoreThanAMinuteIsLeft) {
  auto account = make_account();
  // Without an account file the answer is signed out, and the team service is not asked at all.
  EXPECT_TRUE(std::holds_alternative<SignedOut>(ticket(*account)));
  EXPECT_EQ(tickets(), 0u);
  sign_in_file();

  // 61 s are left, more than the minute, so the second call below is answered from the kept ticket
  // and the count stays at 1.
  clock_ms = kExp * 1000 - 61'000;
  auto first = ticket(*account);
  ASSERT_TRUE(std::holds_alternative<Ticket>(first));
  EXPECT_EQ(std::get<Ticket>(first).sub, "user-1");
  EXPECT_EQ(std::get<Ticket>(first).exp, kExp);
  EXPECT_TRUE(std::holds_alternative<Ticket>(ticket(*account)));
  EXPECT_EQ(tickets(), 1u);
  // Exactly 60 s are left, which no longer counts as more than a minute: the next call makes a
  // second request.
  clock_ms = kExp * 1000 - 60'000;
  EXPECT_TRUE(std::holds_alternative<Ticket>(ticket(*account)));
  EXPECT_EQ(tickets(), 2u);

  // What the request carried, and what it left: the id, teams.json.
  Json request = fake.requests("/api/apps/ticket").front();
  EXPECT_EQ(request["headers"]["authorization"], "Bearer acct-0");
  EXPECT_EQ(request["body"], (Json{{"aud", "pelorcast"}}));
  // The file was written with a null id; the ticket's `sub` has since been stored in it.
  EXPECT_EQ(signed_in_account_id(data), "user-1");
  EXPECT_EQ(read_teams_file(data, "user-1"),
            Json::parse(R"([{"id":"team-a","name":"Alpha","slug":"alpha","role":"admin","claudeDomains":[]}])"));
  EXPECT_EQ(test::file_mode(data / "teams.json"), 0600u);
  EXPECT_TRUE(test::read_text(data / "teams.json").ends_with("}\n"));
}

TEST_F(TeamAccountTest, ConcurrentCallersShareOneRequest) {
  sign_in_file();
  auto account = make_account();
  // The delay keeps the first request open long enough for the second caller to arrive while it is
  // under way. Both must then get the same ticket out of one request.
  fake.script("/api/apps/ticket", Json::parse(R"([{"delayMs": 1000}])"));
  auto a = io.start(get_team_ticket(*account, false));
  auto b = io.start(get_team_ticket(*account, false));
  auto ta = a.get();
  auto tb = b.get();
  ASSERT_TRUE(std::holds_alternative<Ticket>(ta));
  ASSERT_TRUE(std::holds_alternative<Ticket>(tb));
  EXPECT_EQ(std::get<Ticket>(ta).jwt, std::get<Ticket>(tb).jwt);
  EXPECT_EQ(tickets(), 1u);
}

TEST_F(TeamAccountTest, TeamListRevisionFollowsRealChangesOnly) {
  sign_in_file();
  auto account = make_account();
  // Atomic because the listener may run on an io thread while the test reads the count.
  std::atomic<int> calls{0};
  account->add_teams_listener([&] { ++calls; });
  const Json a = Json::parse(R"({"id":"a","name":"A","slug":"a","role":"member","extra":1})");
  const Json b = Json::parse(R"({"id":"b","name":"B","slug":"b","role":"admin","claudeDomains":["x.com"]})");
  fake.configure(Json{{"teams", Json::array({a, b})}});
  // Forced, here and below: the ticket is still fresh, and an unforced call would not fetch the
  // changed team list.
  ASSERT_TRUE(std::holds_alternative<Ticket>(ticket(*account, true)));
  EXPECT_EQ(status(*account)["teamsRev"], 1);
  EXPECT_EQ(calls.load(), 1);

  // The same two teams in another order and with an additional member. Neither counts as a change,
  // so the revision stays at 1 and the listener is not called.
  Json b2 = b;
  b2["extra"] = "ignored";
  fake.configure(Json{{"teams", Json::array({b2, a})}});
  ASSERT_TRUE(std::holds_alternative<Ticket>(ticket(*account, true)));
  EXPECT_EQ(status(*account)["teamsRev"], 1);
  EXPECT_EQ(calls.load(), 1);

  // A new name is a real change: the revision goes to 2 and the listener hears it once more.
  Json renamed = a;
  renamed["name"] = "A2";
  fake.configure(Json{{"teams", Json::array({b, renamed})}});
  ASSERT_TRUE(std::holds_alternative<Ticket>(ticket(*account, true)));
  Json s = status(*account);
  EXPECT_EQ(s["teamsRev"], 2);
  EXPECT_EQ(calls.load(), 2);
  // The status shows the list as the service sent it, in its order and with the `extra` member
  // that the comparison left out.
  EXPECT_EQ(s["teams"], Json::array({b, renamed}));
  EXPECT_EQ(s["teamsAt"], clock_ms.load());

  // The provider of who is signed in sees the ticket's person and teams.
  auto who = team_account_provider(account)->snapshot();
  EXPECT_EQ(who.user_id, "user-1");
  EXPECT_TRUE(who.in_team("b"));
  // Team c was never in the list; with a list at hand, a team missing from it counts as left.
  EXPECT_TRUE(who.left_team("c"));
}

TEST(TeamsFingerprint, OrderAndExtraMembersDoNotCount) {
  const Json one = Json::parse(R"([{"id":"b","name":"B"},{"id":"a","slug":"s","x":1}])");
  const Json other = Json::parse(R"([{"slug":"s","id":"a"},{"name":"B","id":"b","y":[1]}])");
  EXPECT_EQ(teams_fingerprint(one), teams_fingerprint(other));
  // The fingerprint sorts the teams by id and gives each the same five places, with null for a
  // value the team lacks. Unknown members such as x and y do not appear.
  EXPECT_EQ(teams_fingerprint(one), R"([["a",null,"s",null,null],["b","B",null,null,null]])");
  EXPECT_EQ(teams_fingerprint(Json::array()), "[]");
  EXPECT_NE(teams_fingerprint(one), teams_fingerprint(Json::parse(R"([{"id":"b","name":"B"}])")));
}

TEST_F(TeamAccountTest, ClaimsAndExpiryAsTheTicketGivesThem) {
  sign_in_file();
  auto account = make_account();
  struct Case {
    Json claims;
    Json expires_at_ms;
    std::string sub;
    std::int64_t exp;
  } cases[] = {
      {Json{{"sub", 42}, {"exp", 1700000000.9}}, nullptr, "42", 1700000000},
      {Json{{"exp", nullptr}}, 1700000123999, "user-1", 1700000123},
      {Json{{"exp", nullptr}, {"sub", nullptr}}, "soon", "", (clock_ms.load() + 600'000) / 1000},
      {Json{{"sub", Json{{"n", 1}}}}, nullptr, R"({"n":1})", kExp},
  };
  for (const auto& c : cases) {
    // Starts from the usual `exp` and lays the case's claims over it, so a null in a case takes
    // the default away while the last case keeps it.
    Json claims = Json{{"exp", kExp}};
    for (auto& [k, v] : c.claims.items()) claims[k] = v;
    fake.configure(Json{{"claims", claims}, {"expiresAtMs", c.expires_at_ms}});
    // Forced, because the ticket of the case before may still be fresh, as the ten-minute one is,
    // and would be given again.
    auto t = ticket(*account, true);
    ASSERT_TRUE(std::holds_alternative<Ticket>(t)) << c.claims;
    EXPECT_EQ(std::get<Ticket>(t).sub, c.sub) << c.claims;
    EXPECT_EQ(std::get<Ticket>(t).exp, c.exp) << c.claims;
  }
}

TEST_F(TeamAccountTest, RefusedTicketForgetsTheAccountButKeepsTheTeams) {
  sign_in_file();
  auto account = make_account();
  std::vector<bool> heard;
  account->add_sign_in_listener([&](bool signed_in) { heard.push_back(signed_in); });
  ASSERT_TRUE(std::holds_alternative<Ticket>(ticket(*account)));
  // The 401 is for a forced request made while a good ticket is held, so the refusal has to
  // override the kept ticket as well.
  fake.script("/api/apps/ticket", Json::parse(R"([{"status": 401, "json": {"error": "revoked"}}])"));
  EXPECT_TRUE(std::holds_alternative<SignedOut>(ticket(*account, true)));
  EXPECT_FALSE(fs::exists(data / "account.json"));
  EXPECT_TRUE(fs::exists(data / "teams.json"));
  Json s = status(*account);
  EXPECT_EQ(s["signedIn"], false);
  EXPECT_EQ(s["user"], nullptr);
  // teams.json is still on disk, but the status shows no teams while nobody is signed in.
  EXPECT_EQ(s["teams"], Json::array());
  EXPECT_EQ(s["teamsAt"], nullptr);
  EXPECT_EQ(s["error"], "You were signed out (the session ended or was revoked on 127.0.0.1).");
  // The listener heard the sign-out once; getting the first ticket was not announced as a sign-in.
  EXPECT_EQ(heard, std::vector<bool>{false});
}

TEST_F(TeamAccountTest, FailuresShowInTheStatusAndKeepTheTicket) {
  sign_in_file();
  struct Case {
    Json answer;
    std::string error;
  } cases[] = {
      {Json::parse(R"({"status": 500, "json": {"jwt": "x.e30."}})"), "127.0.0.1 refused a ticket (500)."},
      {Json::parse(R"({"status": 200, "text": "<html>maintenance</html>"})"), "127.0.0.1 refused a ticket (200)."},
      {Json::parse(R"({"status": 200, "json": {"jwt": ""}})"), "127.0.0.1 refused a ticket (200)."},
  };
  auto account = make_account();
  ASSERT_TRUE(std::holds_alternative<Ticket>(ticket(*account)));
  const std::string jwt = std::get<Ticket>(ticket(*account)).jwt;
  for (const auto& c : cases) {
    fake.script("/api/apps/ticket", Json::array({c.answer}));
    // Unlike the 401 above, these failures leave the person signed in. `offline` stays false since
    // the service did answer, and the unforced call at the end of the round still gives the
    // earlier ticket.
    Json s = io.run(refresh_account_now(*account));
    EXPECT_EQ(s["error"], c.error) << c.answer;
    EXPECT_EQ(s["signedIn"], true);
    EXPECT_EQ(s["offline"], false);
    EXPECT_EQ(std::get<Ticket>(ticket(*account)).jwt, jwt);
  }

  // No answer at all: offline, with the host's name.
  const test::ReservedPort closed;
  // A second account over the same data folder: it is signed in through the file but holds no
  // ticket yet, so its status has to ask and finds nobody at the port.
  auto gone = make_account(closed.url());
  Json s = status(*gone);
  EXPECT_EQ(s["error"], "127.0.0.1 cannot be reached.");
  EXPECT_EQ(s["offline"], true);
  EXPECT_EQ(s["signedIn"], true);
}

// The team service answers none of these within the test (an hour), so
// each call that ends at all ended at its 500 ms limit.
TEST_F(TeamAccountTest, SlowAnswersEndAtTheirTimeLimits) {
  // Has to come before `make_account`, which turns it into the account's limits.
  short_limits = true;
  sign_in_file();
  auto account = make_account();
  const Json never = Json::parse(R"([{"delayMs": 3600000}])");
  fake.script("/api/apps/ticket", never);
  Json s = status(*account);
  EXPECT_EQ(s["error"], "127.0.0.1 cannot be reached.");
  EXPECT_EQ(s["offline"], true);

  fake.script("/api/auth/logout", never);
  // Signing out succeeds on this computer even though the team service never confirms it.
  EXPECT_EQ(io.run(sign_out(*account))["signedIn"], false);
  EXPECT_EQ(fake.requests("/api/auth/logout").size(), 1u);

  fake.script("/api/apps/token", never);
  Return back = return_of(io.run(start_sign_in(*account)).body["url"]);
  auto page = browse(back.port, "/auth?code=c&app_state=" + back.query["app_state"]);
  ASSERT_TRUE(page);
  // The browser gets an error page and is not left waiting for the exchange.
  EXPECT_EQ(page->status, 502);
  EXPECT_FALSE(fs::exists(data / "account.json"));
}

TEST_F(TeamAccountTest, SignOutWinsOverATicketRequestUnderWay) {
  sign_in_file("acct-slow");
  auto account = make_account();
  fake.script("/api/apps/ticket", Json::parse(R"([{"delayMs": 2000}])"));
  auto pending = io.start(get_team_ticket(*account, false));
  // Signing out before the request has reached the service would not test the overlap, so the test
  // waits for it to be counted. The 2 s delay then leaves time for the sign-out to come first.
  ASSERT_TRUE(eventually([&] { return tickets() == 1; }));
  Json s = io.run(sign_out(*account));
  EXPECT_EQ(s["signedIn"], false);
  // The caller that was waiting is told of the sign-out as well, and gets no ticket from the late
  // answer.
  EXPECT_TRUE(std::holds_alternative<SignedOut>(pending.get()));
  EXPECT_FALSE(fs::exists(data / "account.json"));
  EXPECT_FALSE(fs::exists(data / "teams.json"));
  {
    // The braces let the lock go before the account is used again below.
    auto lock = account->lock_state();
    EXPECT_FALSE(account->state().ticket.has_value());
  }
  auto logout = fake.requests("/api/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  // The sign-out carries the account's own token, not a ticket, and has no body.
  EXPECT_EQ(logout[0]["headers"]["authorization"], "Bearer acct-slow");
  EXPECT_EQ(logout[0]["body"], nullptr);

  // Signed out already: nothing goes to the team service.
  EXPECT_EQ(io.run(sign_out(*account))["signedIn"], false);
  EXPECT_EQ(fake.requests("/api/auth/logout").size(), 1u);
}

TEST_F(TeamAccountTest, FreshTwiceWithinTheIntervalSchedulesOneRefresh) {
  // The account's clock stands still in the first part, so both calls fall within the interval of
  // the first ticket. The delayed refresh runs on real time, which is why the interval is short.
  interval = 1500ms;
  sign_in_file();
  auto account = make_account();
  ASSERT_TRUE(std::holds_alternative<Ticket>(ticket(*account)));
  (void)io.run(refresh_if_stale(*account));
  (void)io.run(refresh_if_stale(*account));
  EXPECT_EQ(tickets(), 1u);
  ASSERT_TRUE(eventually([&] { return tickets() == 2; }));
  // Longer than the interval, so a second scheduled refresh would have shown up in the count by
  // now.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(tickets(), 2u);
  // Past the interval, the refresh is made at once.
  clock_ms += 1500;
  (void)io.run(refresh_if_stale(*account));
  // Checked without waiting: the refresh is finished when the call returns, not left to a timer.
  EXPECT_EQ(tickets(), 3u);
}

TEST_F(TeamAccountTest, TeamServiceRequestsCarryTheTicket) {
  sign_in_file();
  auto account = make_account();
  test::TinyServer relay([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"); });
  // Points team service requests at the small server for as long as this test runs.
  test::ScopedEnv base("PELORCAST_RELAY", relay.url(""));
  auto answer = io.run(team_service_request(team_access_token(account), "GET", "/v1/sessions", {}));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  // Reads the ticket that the request used: it is still fresh, so this call gives the same one.
  const std::string jwt = std::get<Ticket>(ticket(*account)).jwt;
  EXPECT_NE(relay.last_request().find("Authorization: Bearer " + jwt + "\r\n"), std::string::npos)
      << relay.last_request();
  // The file and the account held in memory are dropped one after the other; the next request then
  // fails with signed_out instead of going out with the old ticket.
  remove_account_file(data);
  forget_account(*account);
  auto signed_out = io.run(team_service_request(team_access_token(account), "GET", "/v1/sessions", {}));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().code, "signed_out");
}

TEST_F(TeamAccountTest, BrowserSignInWritesTheAccount) {
  // Mixed case on purpose: the account file is expected to hold the email in lower case and the
  // name as given.
  fake.configure(Json::parse(R"({"user": {"name": "Pat Doe", "email": "Pat.DOE@Example.com"}})"));
  auto account = make_account();
  Answer started = io.run(start_sign_in(*account));
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string url = started.body["url"];
  EXPECT_EQ(opened, std::vector<std::string>{url});
  EXPECT_TRUE(url.starts_with(fake.url() + "/api/auth/google/start?app=pelorcast&platform=linux&return=http%3A%2F%2F127.0.0.1%3A"))
      << url;
  Return back = return_of(url);
  EXPECT_EQ(back.path, "/auth");
  EXPECT_EQ(back.query["challenge"].size(), 43u);
  EXPECT_EQ(back.query["app_state"].size(), 24u);
  EXPECT_EQ(status(*account)["pending"], true);

  // Not its path, not its state, no code: pages that change nothing.
  struct Case {
    std::string target;
    int status;
    std::string title;
  } misses[] = {
      {"/favicon.ico", 404, "Not found"},
      {"/auth?code=c1&app_state=wrong", 400, "Sign-in did not match"},
      {"/auth?code=c1", 400, "Sign-in did not match"},
      {"/auth?code=&app_state=" + back.query["app_state"], 400, "Sign-in did not match"},
  };
  // The last of these has the right state and an empty code, so a matching state alone is not
  // enough. After all four the sign-in is still pending and no code has been exchanged, which
  // means a stray request cannot use up or end the sign-in.
  for (const auto& c : misses) {
    auto page = browse(back.port, c.target);
    ASSERT_TRUE(page) << c.target;
    EXPECT_EQ(page->status, c.status) << c.target;
    EXPECT_NE(page->body.find("<h1>" + c.title + "</h1>"), std::string::npos) << page->body;
  }
  EXPECT_EQ(status(*account)["pending"], true);
  EXPECT_TRUE(fake.requests("/api/apps/token").empty());

  // The order of the parameters does not matter, and of two codes the first is the one exchanged.
  auto done = browse(back.port, "/auth?app_state=" + back.query["app_state"] + "&code=c1&code=c2");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_NE(done->body.find("<h1>Signed in to Pelorcast</h1>"), std::string::npos);
  auto exchange = fake.requests("/api/apps/token");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(exchange[0]["body"]["code"], "c1");
  EXPECT_EQ(exchange[0]["body"]["verifier"].get<std::string>().size(), 64u);
  // The state is a matter between the browser and this host and is not passed on to the team
  // service.
  EXPECT_EQ(dump_compact(exchange[0]["body"]).find("app_state"), std::string::npos);

  // Read without waiting: the account is on disk before the browser gets its page.
  auto file = read_account_file(data);
  ASSERT_TRUE(file);
  EXPECT_EQ(test::file_mode(data / "account.json"), 0600u);
  EXPECT_EQ((*file)["token"], "acct-1");
  // 15,552,000,000 ms are 180 days of 86,400,000 ms, counted from the account's clock.
  EXPECT_EQ((*file)["expiresAt"], clock_ms.load() + 15'552'000'000);
  EXPECT_EQ(dump_compact((*file)["user"]), R"({"id":"user-1","name":"Pat Doe","email":"pat.doe@example.com","picture":null})");
  // The pending sign-in may end a moment after the page was answered, so this one is waited for.
  ASSERT_TRUE(eventually([&] { return status(*account)["pending"] == false; }));
  Json s = status(*account);
  EXPECT_EQ(s["signedIn"], true);
  EXPECT_EQ(s["error"], nullptr);
  EXPECT_EQ(s["teams"][0]["id"], "team-a");
  EXPECT_FALSE(browse(back.port, "/auth"));
}

TEST_F(TeamAccountTest, ExchangeRefusedEndsTheSignInWithItsText) {
  auto account = make_account();
  struct Case {
    Json answer;
  } cases[] = {
      {Json::parse(R"({"status": 400, "json": {"token": "t", "user": {"email": "a@b.c"}}})")},
      {Json::parse(R"({"status": 200, "json": {"token": "t", "user": {"email": ""}}})")},
      {Json::parse(R"({"status": 200, "text": "not json"})")},
  };
  // All rounds use one account, so each start after the first also shows that a failed sign-in
  // does not block the next. The three answers are an error status with a complete body, an empty
  // email, and text that is not JSON; none of them may leave an account file.
  for (const auto& c : cases) {
    fake.script("/api/apps/token", Json::array({c.answer}));
    Answer started = io.run(start_sign_in(*account));
    Return back = return_of(started.body["url"]);
    auto page = browse(back.port, "/auth?code=x&app_state=" + back.query["app_state"]);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 502);
    EXPECT_NE(page->body.find("127.0.0.1 did not accept the sign-in. Try again."), std::string::npos);
    ASSERT_TRUE(eventually([&] { return status(*account)["pending"] == false; }));
    EXPECT_EQ(status(*account)["error"], "127.0.0.1 did not accept the sign-in. Try again.");
    EXPECT_FALSE(fs::exists(data / "account.json"));
  }
}

TEST_F(TeamAccountTest, ANewStartReplacesTheOldOneAndOldTimersChangeNothing) {
  auto account = make_account();
  Return first = return_of(io.run(start_sign_in(*account)).body["url"]);
  std::uint64_t first_generation = 0;
  {
    // The generation tells one sign-in from the next. It is read here, under the state's lock, so
    // that the first sign-in's late events can be played back after the second has begun.
    auto lock = account->lock_state();
    first_generation = account->state().pending->generation;
  }
  Return second = return_of(io.run(start_sign_in(*account)).body["url"]);
  EXPECT_NE(first.query["app_state"], second.query["app_state"]);
  EXPECT_NE(first.query["challenge"], second.query["challenge"]);
  // The replaced sign-in's address closes on its own; only the second one can still be answered.
  ASSERT_TRUE(eventually([&] { return !browse(first.port, "/auth"); }));
  // The first sign-in's time limit and stop hook, late: the second stays.
  expire_sign_in(account, first_generation);
  on_callback_server_stop(account, first_generation);
  // Both late calls carry the first sign-in's generation, which is no longer the pending one, so
  // they neither end the second sign-in nor leave an error text.
  Json s = status(*account);
  EXPECT_EQ(s["pending"], true);
  EXPECT_EQ(s["error"], nullptr);
  auto page = browse(second.port, "/auth?code=c&app_state=" + second.query["app_state"]);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  // The cancel route: nothing pending, no text, the address gone.
  Return third = return_of(io.run(start_sign_in(*account)).body["url"]);
  s = io.run(cancel_sign_in_route(*account));
  EXPECT_EQ(s["pending"], false);
  EXPECT_EQ(s["error"], nullptr);
  EXPECT_TRUE(eventually([&] { return !browse(third.port, "/auth"); }));
}

TEST_F(TeamAccountTest, SignInThatTakesTooLongIsAbandoned) {
  // Set before the account is made. Nobody answers the loopback address within the 300 ms, so the
  // limit ends the sign-in, leaves its text in the status and closes the address.
  sign_in_limit = 300ms;
  auto account = make_account();
  Return back = return_of(io.run(start_sign_in(*account)).body["url"]);
  ASSERT_TRUE(eventually([&] { return status(*account)["pending"] == false; }));
  EXPECT_EQ(status(*account)["error"], "The sign-in took too long. Try again.");
  EXPECT_TRUE(eventually([&] { return !browse(back.port, "/auth"); }));
}

TEST_F(TeamAccountTest, SignOutDuringTheExchangeStoresNothing) {
  auto account = make_account();
  fake.script("/api/apps/token", Json::parse(R"([{"delayMs": 1500}])"));
  Return back = return_of(io.run(start_sign_in(*account)).body["url"]);
  // On a thread of its own, because the request is answered only after the exchange and the
  // sign-out has to happen in between. A jthread joins by itself if an assertion leaves the test
  // early.
  std::jthread browser([&] { (void)browse(back.port, "/auth?code=c&app_state=" + back.query["app_state"]); });
  // From here on the code is with the team service, whose answer is held back for 1.5 s; the
  // sign-out below therefore falls inside the exchange.
  ASSERT_TRUE(eventually([&] { return fake.requests("/api/apps/token").size() == 1; }));
  EXPECT_EQ(io.run(sign_out(*account))["signedIn"], false);
  browser.join();
  // Gives anything that might still run after the page a chance to write the file, so that the
  // check for its absence means something.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(data / "account.json"));
  EXPECT_EQ(status(*account)["signedIn"], false);
  // The exchange's late answer was not used to fetch a ticket either.
  EXPECT_TRUE(fake.requests("/api/apps/ticket").empty());
}

}  // namespace
}  // namespace ax
