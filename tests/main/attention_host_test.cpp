// The person's attention through the built host started as the desktop
// app's child (PELORCAST_SHELL=1, its standard output read as the app reads
// it): the real claude asks to run Bash, the host tells the app's badge and
// notifications, and a screen's answer takes them back; the screens' notice
// stream still carries the needs.
#include <gtest/gtest.h>

#include "support/screen_socket.hpp"
#include "support/session_screen.hpp"
#include "vq/claude_host.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ClaudeHost;

// The host's next line to the app whose op is one of `ops` (others are
// passed over); null when none came in time.
Json next_app_line(test::HostProcess& host, std::initializer_list<std::string_view> ops) {
  constexpr std::string_view prefix = "PELORCAST_SHELL ";
  auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    auto line = host.read_line_starting(prefix, 120s);
    if (!line) return nullptr;
    auto parsed = parse_lenient(std::string_view(*line).substr(prefix.size()));
    if (!parsed || !parsed->is_object()) continue;
    for (auto op : ops)
      if (parsed->value("op", "") == op) return *parsed;
  }
  return nullptr;
}

TEST(AttentionOnTheHost, AnApprovalTheRealClaudeAsksForIsOnTheAppsBadgeUntilAScreenAnswersIt) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  ClaudeHost h(Json{{"turns", Json::parse(R"([{"text":["Hi."]},
    {"tool":"Bash","input":{"command":"echo yes > allowed.txt","description":"Write"},"then":"Done."}])")}});
  h.start({{"PELORCAST_SHELL", "1"}});
  auto made = h.call("POST", "/api/vq/sessions",
                     dump_compact(Json{{"folder", h.work.string()}, {"text", "hello"}, {"device", "laptop-1"},
                                       {"agent", {{"permissionMode", "default"}}}}));
  ASSERT_EQ(made.status, 201) << made.body << h.host->err();
  const std::string id = made.body["session"]["id"];
  ASSERT_TRUE(test::poll_until([&] { return h.row(id) && h.row(id)->claude_session_id; }, 120s));
  const std::string host_id = *h.row(id)->claude_session_id;
  ASSERT_TRUE(h.wait_run_state(host_id, "idle")) << h.host->err();

  test::ScreenSocket notices(h.host->port(), h.token, "/ws/vq/events");
  test::SessionScreen screen(h.host->port(), h.token, host_id);
  auto sent = h.call("POST", "/api/vq/sessions/" + id + "/messages",
                     dump_compact(Json{{"text", "Write the file"}, {"device", "laptop-1"}}));
  ASSERT_LT(sent.status, 300) << sent.body;

  Json badge = next_app_line(*h.host, {"badge"});
  EXPECT_EQ(badge, (Json{{"op", "badge"}, {"count", 1}})) << h.host->err();
  Json notify = next_app_line(*h.host, {"notify", "badge"});
  ASSERT_EQ(notify.value("op", ""), "notify") << notify;
  EXPECT_EQ(notify["tag"], "needs-" + id);
  // A session of this host is titled from its first message.
  EXPECT_EQ(notify["title"], "Personal · " + h.row(id)->title);
  EXPECT_TRUE(notify.value("body", "").starts_with("Needs your approval: ")) << notify;
  EXPECT_EQ(notify["url"], "pelorcast://session/" + id);
  EXPECT_EQ(notify["onlyAway"], true);

  ASSERT_TRUE(screen.wait_for([](const Json& m) { return m.value("t", "") == "approval"; }));
  EXPECT_EQ(screen.decide_last_approval("laptop-1", "allow"), 200);
  Json resolved = next_app_line(*h.host, {"badge"});
  EXPECT_EQ(resolved, (Json{{"op", "badge"}, {"count", 0}}));
  EXPECT_EQ(next_app_line(*h.host, {"unnotify", "notify"}), (Json{{"op", "unnotify"}, {"tag", "needs-" + id}}));
  EXPECT_TRUE(test::poll_until([&] { return fs::exists(h.work / "allowed.txt"); }, 120s));

  // The screens heard of both through the notice stream.
  for (const char* kind : {"needs-you", "needs-resolved"}) {
    Json told = test::wait_for(notices, [&](const Json& m) {
      return m.value("t", "") == "notice" && m["notice"].value("kind", "") == kind && m["notice"]["sessionId"] == id;
    });
    EXPECT_TRUE(told.is_object()) << kind;
  }
}

}  // namespace
}  // namespace ax
