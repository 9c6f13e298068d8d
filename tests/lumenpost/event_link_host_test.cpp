// The event link in the built host: lumenpost.json read at start-up, the
// session list's `waiting` from its records, and a space's records gone
// with its event connector (through the connectors' routes), the file
// saved again; a damaged file kept aside.
#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/time_text.hpp"
#include "store/machine_rows.hpp"
#include "store/session_rows.hpp"
#include "support/fake_lumenpost.hpp"
#include "support/fake_team_service.hpp"
#include "support/screen_socket.hpp"
#include "support/test_support.hpp"
#include "vq/claude_host.hpp"
#include "vq/vq_host_fixture.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using test::poll_until;

constexpr const char* kSession = "22222222-3333-4444-8555-000000000001";

struct EventHost : test::VqHost {
  test::FakeTeamService site;
  test::FakeLumenpost events;

  EventHost() {
    fs::create_directories(data);
    auto s = store();
    Machine here = ensure_local_machine(*s, std::nullopt);
    create_session_record(*s, Json{{"id", kSession}, {"title", "Ship it"}, {"owner", "u-1"}, {"machineId", here.id},
                                   {"status", "idle"}, {"lastActivityAt", now_ms()}});
    sign_in("u-1");
  }
  void start_host(std::map<std::string, std::string> more = {}) {
    more.emplace("AMBRODYN_SITE", site.url());
    more.emplace("PELORCAST_LUMENPOST_URL", events.url());
    start(std::move(more));
  }
  Json listed() {
    auto answer = call("GET", "/api/vq/sessions");
    EXPECT_EQ(answer.status, 200) << answer.body;
    for (const Json& item : answer.body["sessions"])
      if (item["id"] == kSession) return item;
    return Json();
  }
  Json file() { return Json::parse(test::read_text(data / "lumenpost.json")); }
};

TEST(EventLinkOnTheHost, TheSessionListShowsTheWaitsAndTheyGoWithTheConnector) {
  EventHost h;
  const Json saved = Json::parse(std::string(R"({"subs":{"w1":{"id":"w1","space":"personal","session":")") + kSession +
                                 R"(","kind":"wait","label":"kind push","plain":"A push","why":"after the deploy",)"
                                 R"("createdAt":5,"state":"armed"},"w2":{"id":"w2","space":"t-1","session":"other"}},)"
                                 R"("pending":{},"notes":{},"seen":["d0"],"outbox":{"d1":{"space":"personal","sub":"w1"}},)"
                                 R"("log":[],"cards":[{"session":")" +
                                 kSession + R"(","key":"k1"}]})");
  test::write_text(h.data / "lumenpost.json", dump_compact(saved));
  h.start_host();

  Json item = h.listed();
  EXPECT_EQ(item["status"], "waiting") << item;
  EXPECT_EQ(dump_compact(item["waiting"]),
            R"({"count":1,"armed":1,"paused":0,"label":"kind push","plain":"A push","why":"after the deploy",)"
            R"("kind":"wait","pending":0,"cards":[{"session":")" + std::string(kSession) + R"(","key":"k1"}]})");
  EXPECT_EQ(h.file(), saved);  // nothing changed, nothing written

  // The person disconnects LumenPost in Personal.
  auto answer = h.call("POST", "/api/connectors/personal/lumenpost/disconnect", "{}");
  ASSERT_EQ(answer.status, 200) << answer.body;
  ASSERT_TRUE(poll_until([&] { return !h.file()["subs"].contains("w1"); })) << h.host->err();
  const Json after = h.file();
  EXPECT_EQ(after["subs"].size(), 1u);  // the team's record stays
  EXPECT_EQ(after["outbox"], Json::object());
  EXPECT_EQ(after["seen"], Json::array({"d0"}));
  ASSERT_TRUE(poll_until([&] { return h.listed()["waiting"]["count"] == 0; }));
  item = h.listed();
  EXPECT_EQ(item["status"], "idle");
  EXPECT_TRUE(item["waiting"]["label"].is_null());
  EXPECT_EQ(item["waiting"]["cards"].size(), 1u);
}

// A connector change of a space refreshes that space's session lists: the
// windows reload and a screen that follows one of its sessions gets a
// fresh summary, though nothing of that session itself changed.
TEST(EventLinkOnTheHost, AConnectorChangeRefreshesTheSpacesFollowedSessions) {
  EventHost h;
  constexpr const char* kOther = "22222222-3333-4444-8555-000000000002";
  {
    auto s = h.store();
    create_session_record(*s, Json{{"id", kOther}, {"title", "Quiet one"}, {"owner", "u-1"},
                                   {"machineId", ensure_local_machine(*s, std::nullopt).id}, {"status", "idle"},
                                   {"lastActivityAt", now_ms()}});
  }
  h.start_host();
  test::ScreenSocket windows(h.host->port(), h.token, "/ws/vq/events");
  test::ScreenSocket screen(h.host->port(), h.token, std::string("/ws/vq/sessions/") + kOther);
  ASSERT_TRUE(test::wait_for(screen, [](const Json& m) { return m["t"] == "tasks"; }).is_object());

  auto answer = h.call("POST", "/api/connectors/personal/lumenpost/disconnect", "{}");
  ASSERT_EQ(answer.status, 200) << answer.body;
  Json fresh = test::wait_for(screen, [](const Json& m) { return m["t"] == "session"; }, std::chrono::seconds(30));
  ASSERT_TRUE(fresh.is_object()) << h.host->err();
  EXPECT_EQ(fresh["session"]["id"], kOther);
  EXPECT_EQ(fresh["session"]["title"], "Quiet one");
  Json changed = test::wait_for(
      windows, [](const Json& m) { return m["t"] == "changed" && m["kind"] == "session"; }, std::chrono::seconds(30));
  EXPECT_TRUE(changed.is_object());
}

TEST(EventLinkOnTheHost, ADamagedFileIsKeptAsideWhenTheLinkFirstSaves) {
  EventHost h;
  const std::string damaged = R"({"subs":{"w1":)";
  test::write_text(h.data / "lumenpost.json", damaged);
  h.start_host();
  EXPECT_TRUE(h.listed()["waiting"].is_null());
  EXPECT_EQ(test::read_text(h.data / "lumenpost.json"), damaged);
  ASSERT_EQ(h.call("POST", "/api/connectors/personal/lumenpost/disconnect", "{}").status, 200);
  auto aside = [&]() -> std::optional<fs::path> {
    for (const auto& e : fs::directory_iterator(h.data))
      if (e.path().filename().string().starts_with("lumenpost.unreadable-")) return e.path();
    return std::nullopt;
  };
  ASSERT_TRUE(poll_until([&] { return aside().has_value(); })) << h.host->err();
  EXPECT_EQ(test::read_text(*aside()), damaged);
  EXPECT_TRUE(poll_until([&] { return test::read_text(h.data / "lumenpost.json").starts_with(R"({"subs":{})"); }));
  // The host's log lines reach its standard error through a writer thread.
  EXPECT_TRUE(poll_until([&] {
    return h.host->err().find("lumenpost.json could not be read: kept as lumenpost.unreadable-") != std::string::npos;
  })) << h.host->err();
}

// A damaged file whose look fails when the first save comes (the
// slow-disk stand-in fails its stat): the save is refused with the read's
// sentence and the file is as it was, where the failed look counted as a
// file gone and the save wrote over it; once the look works, the retried
// save keeps it aside and writes the tables.
TEST(EventLinkOnTheHost, ADamagedFileWhoseLookFailsIsNotWrittenOver) {
  EventHost h;
  test::TempDir disk;
  const fs::path failing = disk / "failing-reads";
  test::write_text(failing, "");
  const fs::path file = h.data / "lumenpost.json";
  const std::string damaged = R"({"subs":{"w1":)";
  test::write_text(file, damaged);
  h.start_host({{"LD_PRELOAD", AX_SLOW_DISK_LIB}, {"SLOW_DISK_MS", "0"}, {"DISK_FAIL_READS", failing.string()}});
  test::write_text(failing, "lumenpost.json EIO stat\n");
  ASSERT_EQ(h.call("POST", "/api/connectors/personal/lumenpost/disconnect", "{}").status, 200);
  EXPECT_TRUE(poll_until([&] { return h.host->err().find(test::not_read_sentence(file, EIO)) != std::string::npos; }))
      << h.host->err();
  EXPECT_EQ(test::read_text(file), damaged);
  auto aside = [&]() -> std::optional<fs::path> {
    for (const auto& e : fs::directory_iterator(h.data))
      if (e.path().filename().string().starts_with("lumenpost.unreadable-")) return e.path();
    return std::nullopt;
  };
  EXPECT_FALSE(aside());

  test::write_text(failing, "");
  ASSERT_TRUE(poll_until([&] { return aside().has_value(); })) << h.host->err();
  EXPECT_EQ(test::read_text(*aside()), damaged);
  EXPECT_TRUE(poll_until([&] { return test::read_text(file).starts_with(R"({"subs":{})"); }));
}

}  // namespace
}  // namespace ax

namespace ax {
namespace {

// A session of a space where LumenPost is connected runs with the event
// tools; one started before the connection runs without them.
TEST(EventLinkOnTheHost, ASessionOfALinkedSpaceRunsWithTheEventTools) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  test::FakeTeamService site;
  test::FakeLumenpost events;
  const Json turns = Json{{"turns", Json::array({Json{{"text", {"Done."}}}, Json{{"text", {"Done."}}}})},
                          {"plain", Json::array({Json{{"when", "login"}, {"reply", "A title"}}})}};
  test::ClaudeHost h(turns);
  h.sign_in("u-1");
  h.start({{"AMBRODYN_SITE", site.url()}, {"PELORCAST_LUMENPOST_URL", events.url()}});

  h.start_session("First without events", "laptop-1");
  EXPECT_TRUE(h.api_got("First without events"));
  EXPECT_FALSE(h.api_got("mcp__pcst__event_wait"));

  auto connect = h.call("POST", "/api/connectors/personal/lumenpost/connect", "{}");
  ASSERT_EQ(connect.status, 200) << connect.body;
  auto page = test::FakeTeamService::browse(connect.body["url"]);
  ASSERT_TRUE(page && page->status == 200) << h.host->err();
  ASSERT_TRUE(poll_until([&] {
    auto listed = h.call("GET", "/api/connectors?space=personal");
    return listed.body.dump().find("\"connected\":true") != std::string::npos;
  }));
  h.start_session("Second with events", "laptop-1");
  const Json second = h.api_request_with("Second with events");
  EXPECT_NE(second.dump().find("mcp__pcst__event_wait"), std::string::npos) << h.host->err();
}

}  // namespace
}  // namespace ax
