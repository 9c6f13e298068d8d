// The person's attention through the built host started as the desktop
// app's child (PELORCAST_SHELL=1, its standard output read as the app reads
// it): the real claude asks to run Bash, the host tells the app's badge and
// notifications, and a screen's answer takes them back; the screens' notice
// stream still carries the needs.
#include <gtest/gtest.h>

#include "relay/relayed_host.hpp"
#include "support/app_lines.hpp"
#include "support/screen_socket.hpp"
#include "support/session_screen.hpp"
#include "support/test_models.hpp"
#include "vq/claude_host.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ClaudeHost;

// The stand-in API's turns: a greeting first when `greet`, then a Bash
// call that needs the person's approval.
Json bash_turns(bool greet) {
  Json turns = Json::array();
  if (greet) turns.push_back(Json{{"text", {"Hi."}}});
  // Writing allowed.txt leaves a trace that shows whether the command really ran.
  turns.push_back(Json::parse(R"({"tool":"Bash","input":{"command":"echo yes > allowed.txt","description":"Write"},"then":"Done."})"));
  return Json{{"turns", turns}};
}

// The session is brought to idle on a greeting first. The approval then comes from the second
// message, when the sockets that have to see it are already open.
TEST(AttentionOnTheHost, AnApprovalTheRealClaudeAsksForIsOnTheAppsBadgeUntilAScreenAnswersIt) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  ClaudeHost h(bash_turns(true));
  h.start({{"PELORCAST_SHELL", "1"}});
  auto made = h.call("POST", "/api/vq/sessions",
                     dump_compact(Json{{"folder", h.work.string()}, {"text", "hello"}, {"device", "laptop-1"},
                                       {"agent", {{"permissionMode", "default"}}}}));
  ASSERT_EQ(made.status, 201) << made.body << h.host->err();
  const std::string id = made.body["session"]["id"];
  // The row can be there before it has its claude session id, so both are waited for; the id is
  // needed to follow the run and to open the session's screen.
  ASSERT_TRUE(test::poll_until([&] { return h.row(id) && h.row(id)->claude_session_id; }, 120s));
  const std::string host_id = *h.row(id)->claude_session_id;
  ASSERT_TRUE(h.wait_run_state(host_id, "idle")) << h.host->err();
  // The fast model's title has come (the stand-in API's "Fake title").
  ASSERT_TRUE(test::poll_until([&] { return h.row(id)->title == "Fake title"; }, 120s)) << h.row(id)->title;

  // Both sockets are opened before the message is sent, so neither the notice nor the approval can
  // go by unseen.
  test::ScreenSocket notices(h.host->port(), h.token, "/ws/vq/events");
  test::SessionScreen screen(h.host->port(), h.token, host_id);
  auto sent = h.call("POST", "/api/vq/sessions/" + id + "/messages",
                     dump_compact(Json{{"text", "Write the file"}, {"device", "laptop-1"}}));
  ASSERT_LT(sent.status, 300) << sent.body;

  Json badge = test::next_app_line(*h.host, {"badge"});
  EXPECT_EQ(badge, (Json{{"op", "badge"}, {"count", 1}})) << h.host->err();
  // Naming "badge" as well means that a second badge line ahead of the notification is returned
  // here and fails the check.
  Json notify = test::next_app_line(*h.host, {"notify", "badge"});
  ASSERT_EQ(notify.value("op", ""), "notify") << notify;
  // The tag is the handle for taking the notification back: the unnotify line below has to carry
  // the same text.
  EXPECT_EQ(notify["tag"], "needs-" + id);
  EXPECT_EQ(notify["title"], "Personal · Fake title");
  EXPECT_TRUE(notify.value("body", "").starts_with("Needs your approval: ")) << notify;
  EXPECT_EQ(notify["url"], "pelorcast://session/" + id);
  EXPECT_EQ(notify["onlyAway"], true);

  // The screen answers the last approval it has received, so one must have arrived before the
  // decision is sent.
  ASSERT_TRUE(screen.wait_for([](const Json& m) { return m.value("t", "") == "approval"; }));
  EXPECT_EQ(screen.decide_last_approval("laptop-1", "allow"), 200);
  Json resolved = test::next_app_line(*h.host, {"badge"});
  EXPECT_EQ(resolved, (Json{{"op", "badge"}, {"count", 0}}));
  // Listening for "notify" too catches a new notification sent in place of the withdrawal.
  EXPECT_EQ(test::next_app_line(*h.host, {"unnotify", "notify"}), (Json{{"op", "unnotify"}, {"tag", "needs-" + id}}));
  // The file shows that the answer reached claude and the command ran, not just that the host
  // cleared its badge.
  EXPECT_TRUE(test::poll_until([&] { return fs::exists(h.work / "allowed.txt"); }, 120s));

  // The screens heard of both through the notice stream.
  for (const char* kind : {"needs-you", "needs-resolved"}) {
    // The socket has been open since before the message, so both notices can be read now, in the
    // order in which they were sent.
    Json told = test::wait_for(notices, [&](const Json& m) {
      return m.value("t", "") == "notice" && m["notice"].value("kind", "") == kind && m["notice"]["sessionId"] == id;
    });
    EXPECT_TRUE(told.is_object()) << kind;
  }
}

TEST(AttentionOnTheHost, AnApprovalIsPushedToThePairedScreensButThoseThatSwitchedItOff) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  // Filled inside the callback because it needs the host's directory. It is declared before the
  // host so that it is destroyed after it and still answers while the host shuts down.
  std::optional<test::FakeApi> api;
  test::RelayedHost r([&](test::VqHost& h) {
    // The model file is written into this directory a few lines on, so the directory has to exist
    // by then.
    fs::create_directories(h.data);
    // No greeting turn here: the session's first message already leads to the Bash call.
    api.emplace(h.dir.path(), bash_turns(false));
    test::write_test_models(h.data, api->url());
  });
  test::FakeScreen phone, tablet;
  r.pair_and_key(phone, "phone-a");
  r.pair_and_key(tablet, "tablet-b");
  // Both screens register the same push token, so the check at the end tells them apart by screen
  // name.
  for (test::FakeScreen* s : {&phone, &tablet}) {
    Json put = s->request(Json{{"m", "PUT"}, {"p", "/_remote/screen"}, {"b", {{"push", {{"platform", "apns"}, {"token", "tok"}}}}}});
    ASSERT_EQ(put["s"], 200) << dump_compact(put);
  }
  // The tablet switches approvals off for itself.
  Json off = tablet.request(Json{{"m", "POST"}, {"p", "/api/vq/needs/prefs"}, {"b", {{"approvals", false}}}});
  ASSERT_EQ(off["s"], 200) << dump_compact(off);
  // The answer's body is a text inside the relayed message and has to be parsed a second time.
  ASSERT_EQ(Json::parse(off["b"].get<std::string>())["prefs"]["approvals"], false);
  r.relay.clear_events();

  const fs::path work = r.h.dir / "work";
  fs::create_directories(work);
  auto made = r.h.call("POST", "/api/vq/sessions",
                       dump_compact(Json{{"folder", work.string()}, {"text", "Write the file"}, {"device", "laptop-1"},
                                         {"agent", {{"permissionMode", "default"}}}}));
  ASSERT_EQ(made.status, 201) << made.body << r.h.host->err();
  const std::string id = made.body["session"]["id"];
  // Builds a new list at each call so that it can be polled, and keeps approvals only, as other
  // kinds of push may be recorded beside them.
  auto approval_pushes = [&] {
    std::vector<Json> out;
    for (const Json& p : r.relay.pushes())
      if (p.value("kind", "") == "pelorcast.approval") out.push_back(p);
    return out;
  };
  ASSERT_TRUE(test::poll_until([&] { return !approval_pushes().empty(); }, 120s)) << r.h.host->err();
  Json pushed = approval_pushes()[0];
  EXPECT_EQ(pushed["id"], id);
  // Both screens are registered for pushes, so a single target shows that the tablet's choice
  // holds for the tablet alone and leaves the phone's pushes on.
  ASSERT_EQ(pushed["targets"].size(), 1u) << pushed;
  EXPECT_EQ(pushed["targets"][0]["screen"], "phone-a");
}

TEST(AttentionOnTheHost, ABackgroundTaskOfTheRealClaudeThatFailsIsOnTheAppsNotifications) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  // The fast model never names the session: it keeps its first message.
  ClaudeHost h(Json{{"turns", Json::parse(R"([
    {"tool":"Bash","input":{"command":"exit 3","run_in_background":true,"description":"Run the checks"},
     "then":"Started it."},
    {"text":["The checks failed."]}])")},
                    {"plain", Json::parse(R"([{"when":"Name the chat session","hang":true}])")}});
  h.start({{"PELORCAST_SHELL", "1"}});
  // Connected before the session is made, because the task can start and fail soon afterwards.
  test::ScreenSocket notices(h.host->port(), h.token, "/ws/vq/events");
  auto made = h.call("POST", "/api/vq/sessions",
                     dump_compact(Json{{"folder", h.work.string()}, {"text", "Run the checks"}, {"device", "laptop-1"}}));
  ASSERT_EQ(made.status, 201) << made.body << h.host->err();
  const std::string id = made.body["session"]["id"];

  // Only "notify" is named, so badge lines that come first do not matter to this test.
  Json notify = test::next_app_line(*h.host, {"notify"});
  ASSERT_TRUE(notify.is_object()) << h.host->err();
  // The tag goes on after the session's id with a part the test cannot know beforehand, so only
  // its start is compared.
  EXPECT_TRUE(notify.value("tag", "").starts_with("task-" + id + "-")) << notify;
  EXPECT_EQ(notify["title"], "Personal · Run the checks");
  // The text is pinned up to the dash, which covers the task's description; what follows the dash
  // is left open.
  EXPECT_TRUE(notify.value("body", "").starts_with("A background task failed: Run the checks \u2014 ")) << notify;
  EXPECT_EQ(notify["url"], "pelorcast://session/" + id);
  Json told = test::wait_for(notices, [&](const Json& m) {
    return m.value("t", "") == "notice" && m["notice"].value("kind", "") == "task-failed" && m["notice"]["sessionId"] == id;
  });
  EXPECT_TRUE(told.is_object());
}

// The needs' texts are masked with the vault as it is at each approval: the
// real claude asks twice to run one command holding four values; between
// the two, a secret is added, another given a new value and a third
// removed. The command writes a file, as claude asks only for a command
// that is not read-only. The second need shows the removed and the replaced values as
// they are and masks the added and the new ones.
TEST(AttentionOnTheHost, ANeedsTextIsMaskedWithTheVaultAsItIsNow) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  // At the first need the vault holds the alpha and gamma values, at the second the beta and delta
  // ones. Each of the four words therefore changes between masked and readable exactly once.
  const std::string command =
      "echo alpha-old-value beta-added-value gamma-removed-value delta-changed-value > said.txt";
  Json bash = Json{{"tool", "Bash"}, {"input", {{"command", command}, {"description", "Echo"}}}, {"then", "Done."}};
  // The greeting answers the opening message; the two equal Bash turns are for the two messages
  // sent after it.
  ClaudeHost h(Json{{"turns", Json::array({Json{{"text", {"Hi."}}}, bash, bash})}});
  h.start();
  // Returns the id because the later change and removal address a secret by id, while the masked
  // text shows its name.
  auto add_secret = [&](const std::string& name, const std::string& value) {
    auto added = h.ready_call("POST", "/api/secrets", Json{{"name", name}, {"value", value}});
    EXPECT_EQ(added.status, 201) << added.body;
    return added.body["secret"].value("id", "");
  };
  const std::string old_id = add_secret("OLD", "alpha-old-value");
  const std::string gone_id = add_secret("GONE", "gamma-removed-value");
  // Waits for a need and returns the summary of the first in the list, or an empty text when none
  // comes within 120 s. It cannot tell a new need from an old one, so the list has to be empty
  // before the command is asked for again.
  auto need_summary = [&] {
    std::string summary;
    test::poll_until(
        [&] {
          auto needs = h.call("GET", "/api/vq/needs");
          if (needs.status != 200 || !needs.body["needs"].is_array() || needs.body["needs"].empty()) return false;
          summary = needs.body["needs"][0].value("summary", "");
          return true;
        },
        120s);
    return summary;
  };

  auto made = h.call("POST", "/api/vq/sessions",
                     dump_compact(Json{{"folder", h.work.string()}, {"text", "hello"}, {"device", "laptop-1"},
                                       {"agent", {{"permissionMode", "default"}}}}));
  ASSERT_EQ(made.status, 201) << made.body << h.host->err();
  const std::string id = made.body["session"]["id"];
  ASSERT_TRUE(test::poll_until([&] { return h.row(id) && h.row(id)->claude_session_id; }, 120s));
  ASSERT_TRUE(h.wait_run_state(*h.row(id)->claude_session_id, "idle")) << h.host->err();
  ASSERT_TRUE(test::poll_until([&] { return h.row(id)->title == "Fake title"; }, 120s)) << h.row(id)->title;
  test::SessionScreen screen(h.host->port(), h.token, *h.row(id)->claude_session_id);
  auto first = h.call("POST", "/api/vq/sessions/" + id + "/messages",
                      dump_compact(Json{{"text", "Run it"}, {"device", "laptop-1"}}));
  ASSERT_LT(first.status, 300) << first.body;
  // OLD and GONE are in the vault and are masked by name; the beta and delta values are not in it
  // yet and stay readable.
  EXPECT_EQ(need_summary(), "Bash: echo [secret OLD] beta-added-value [secret GONE] delta-changed-value > said.txt")
      << h.host->err();
  ASSERT_TRUE(screen.wait_for([](const Json& m) { return m.value("t", "") == "approval"; }));
  // Denying settles the first need without running the command.
  EXPECT_EQ(screen.decide_last_approval("laptop-1", "deny"), 200);
  ASSERT_TRUE(h.wait_run_state(*h.row(id)->claude_session_id, "idle")) << h.host->err();
  // Without this wait need_summary() could pick up the first need again and return its old text at
  // once.
  ASSERT_TRUE(test::poll_until([&] { return h.call("GET", "/api/vq/needs").body["needs"].empty(); }, 120s));

  // These three changes are made while no need is open, so the next summary can reflect them only
  // if the vault is read again. The PUT gives OLD a new value under the same id and name, so the
  // name now stands for the delta value.
  add_secret("NEW", "beta-added-value");
  EXPECT_EQ(h.call("PUT", "/api/secrets/" + old_id + "/value", dump_compact(Json{{"value", "delta-changed-value"}}))
                .status,
            200);
  EXPECT_EQ(h.call("DELETE", "/api/secrets/" + gone_id).status, 200);
  auto sent = h.call("POST", "/api/vq/sessions/" + id + "/messages",
                     dump_compact(Json{{"text", "Run it again"}, {"device", "laptop-1"}}));
  ASSERT_LT(sent.status, 300) << sent.body;
  // The same command with the masks exchanged: the replaced alpha value and the removed gamma
  // value are readable, beta shows as NEW and delta as OLD. A mask list kept from the first need
  // would give the earlier text again.
  EXPECT_EQ(need_summary(), "Bash: echo alpha-old-value [secret NEW] gamma-removed-value [secret OLD] > said.txt")
      << h.host->err();
}

}  // namespace
}  // namespace ax
