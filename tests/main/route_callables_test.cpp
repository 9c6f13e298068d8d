// The callables route families get: team members from the team service
// (its stand-in), print tickets, missing fields and the state handle.
#include <gtest/gtest.h>

#include "main/route_callables.hpp"
#include "server/print_tickets.hpp"
#include "server/shared_state.hpp"
#include "share/teammates.hpp"
#include "support/fake_team_service.hpp"
#include "common/time_text.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

TEST(RouteCallables, TeamMembersComeOnlyFromAGoodAnswer) {
  test::FakeTeamService site;
  const Json members = Json::parse(R"([{"id":"u1","name":"Ana"},{"id":"u2","name":"Ben"}])");
  struct Case {
    const char* name;
    Json answer;  // the scripted answer
    bool gives;
  } cases[] = {
      {"a list", Json{{"status", 200}, {"json", Json{{"members", members}}}}, true},
      {"204", Json{{"status", 204}}, false},
      {"members an object", Json{{"status", 200}, {"json", Json{{"members", Json{{"u1", "Ana"}}}}}}, false},
      {"no members", Json{{"status", 200}, {"json", Json::object()}}, false},
      {"not JSON", Json{{"status", 200}, {"text", "<html>"}}, false},
      {"refused", Json{{"status", 403}, {"json", Json{{"members", members}}}}, false},
  };
  auto fetch = make_fetch_team_members(std::string("tk-1"), site.url());
  for (const Case& c : cases) {
    site.script("/api/teams/acme%20team", Json::array({c.answer}));
    auto got = test::run_task(fetch("acme team"));
    EXPECT_EQ(got.has_value(), c.gives) << c.name;
    if (c.gives && got) {
      EXPECT_EQ(*got, members) << c.name;
    }
  }
  auto seen = site.requests("/api/teams/acme%20team");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer tk-1");
  // Without a token nothing is asked.
  auto before = site.requests().size();
  EXPECT_FALSE(test::run_task(make_fetch_team_members(std::nullopt, site.url())("acme team")));
  EXPECT_EQ(site.requests().size(), before);
}

// Every share failure reaches the sharing families as nobody to share with.
TEST(RouteCallables, MembersForSharingAreEmptyOnAShareFailure) {
  test::TempDir dir;
  auto share = std::make_shared<ShareState>(dir / "verified-keys.json");
  struct Case {
    const char* name;
    SharePersonResult person;
    std::optional<std::string> host_id;
  } cases[] = {
      {"signed out", std::nullopt, std::string("host-1")},
      {"account unreadable", std::unexpected(std::string("broken")), std::string("host-1")},
      {"never registered with the relay", SharePerson{"u-1", "tk-1"}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto deps = std::make_shared<ShareDeps>();
    deps->state = share;
    deps->person = [person = c.person]() -> Task<SharePersonResult> { co_return person; };
    deps->relay_host_id = [host_id = c.host_id] { return host_id; };
    deps->relay_base = [] { return std::string("http://127.0.0.1:9"); };
    EXPECT_EQ(test::run_task(list_team_members_for_sharing(deps)("t1")), Json::array()) << c.name;
  }
  EXPECT_EQ(test::run_task(list_team_members_for_sharing(nullptr)("t1")), Json::array());
}

TEST(RouteCallables, PrintTicketsDifferAndServeOnce) {
  auto state = std::make_shared<SharedState>(StartSettings{}, "token");
  state->set_bound_port(4711);
  state->print_tickets.set(std::make_shared<PrintTickets>());
  auto make = make_print_ticket(state);
  std::string a = make("page-1", 3), b = make("page-1", 3);
  ASSERT_NE(a, b);
  for (const std::string& url : {a, b}) {
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:4711/page-print/")) << url;
    std::string ticket = url.substr(url.rfind('/') + 1);
    EXPECT_EQ(ticket.size(), 32u);
    auto record = state->print_tickets.get()->take(ticket, 0);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->page_id, "page-1");
    EXPECT_EQ(record->version, 3);
    EXPECT_FALSE(state->print_tickets.get()->take(ticket, 0));
  }
  // Expired after two minutes; nothing put in while the host stops.
  std::string late = make("page-2", 1);
  EXPECT_FALSE(state->print_tickets.get()->take(late.substr(late.rfind('/') + 1), now_ms() + 121000));
  state->stop.request_stop();
  std::string stopping = make("page-3", 1);
  EXPECT_TRUE(stopping.starts_with("http://127.0.0.1:4711/page-print/"));
  EXPECT_FALSE(state->print_tickets.get()->take(stopping.substr(stopping.rfind('/') + 1), 0));
  EXPECT_EQ(upgrade_state_handle(state)(), nullptr);
}

}  // namespace
}  // namespace ax
