// A reply the real `claude` streams reaches the screens that follow its
// session through /ws/vq/sessions/<id> as live text, before its entry is
// stored: for a session of this computer (the host follows its own run
// stream over loopback) and for one on a machine of the loopback sshd
// (the host follows the far host's run stream through the tunnel). The
// stand-in Messages API sends the reply's deltas and holds the rest of the
// answer until the test opens its gate, so the order is the run's, not
// the machine's speed. A screen that joins once the next turn has begun,
// while the stand-in holds that reply's first delta, is shown none of the
// last reply (landed, or stopped halfway) as live text: the first it
// streams is the new reply's.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/loopback_sshd.hpp"
#include "support/screen_socket.hpp"
#include "vq/claude_host.hpp"
#include "vq/loopback_machine.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kStory = "Once upon a time.";

constexpr const char* kEnd = "The end.";

// Gates beside `gate`: ".next" lets the third reply start, ".last" end;
// ".again" and ".again.last" do so for the fifth. The fourth is held open
// after its deltas until the turn is stopped.
Json story_script(const fs::path& gate) {
  const std::string g = gate.string();
  return Json{{"turns", Json::array({Json{{"text", {"Hi."}}},
                                     Json{{"text", {"Once ", "upon ", "a time."}}, {"until_file", g}},
                                     Json{{"text", {"The ", "end."}}, {"start_file", g + ".next"}, {"until_file", g + ".last"}},
                                     Json{{"text", {"Half ", "way"}}, {"hold", true}},
                                     Json{{"text", {"Again", "."}}, {"start_file", g + ".again"},
                                          {"until_file", g + ".again.last"}}})},
              {"plain", Json::array({Json{{"reply", "A title"}}})}};
}

bool holds_story(const Json& message) { return message.dump().find(kStory) != std::string::npos; }

// Sends the prompt whose reply is gated and follows the screen: the whole
// text so far comes as "partial" before any entry holds it; once the gate
// opens the reply's entry lands and the live text is cleared.
void expect_live_text_first(test::ClaudeHost& h, test::ScreenSocket& screen, const std::string& id,
                            const fs::path& gate) {
  auto sent = h.call("POST", "/api/vq/sessions/" + id + "/messages",
                     dump_compact(Json{{"text", "Tell a story"}, {"device", "laptop-1"}}));
  ASSERT_EQ(sent.status, 200) << sent.body << h.host->err();
  Json first = test::wait_for(screen, [](const Json& m) {
    return (m["t"] == "partial" && m["text"] == kStory) || (m["t"] == "entries" && holds_story(m));
  }, 180s);
  ASSERT_TRUE(first.is_object()) << h.host->err();
  EXPECT_EQ(first, (Json{{"t", "partial"}, {"text", kStory}}));
  EXPECT_EQ(h.row(id)->preview.find(kStory), std::string::npos);

  test::write_text(gate, "open");
  Json entry = test::wait_for(screen, [](const Json& m) { return m["t"] == "entries" && holds_story(m); }, 180s);
  EXPECT_TRUE(entry.is_object()) << h.host->err();
  EXPECT_TRUE(test::poll_until([&] { return h.row(id)->preview == kStory; }, 60s)) << h.row(id)->preview;
}

// A turn begins with `prompt`, its reply held before its first delta (the
// gate `start` lets it go on, `end` lets it end); a second screen joins and
// the first live text it is sent is the new reply's, which starts with
// `opening` and ends as `reply` (held again after its deltas, so that text
// stays the newest).
void expect_join_sees_only_the_new_reply(test::ClaudeHost& h, test::ScreenSocket& screen, const std::string& id,
                                         const std::string& prompt, const fs::path& start, const fs::path& end,
                                         const std::string& opening, const std::string& reply) {
  SCOPED_TRACE(prompt);
  auto sent = h.call("POST", "/api/vq/sessions/" + id + "/messages",
                     dump_compact(Json{{"text", prompt}, {"device", "laptop-1"}}));
  ASSERT_EQ(sent.status, 200) << sent.body << h.host->err();
  Json busy = test::wait_for(screen, [](const Json& m) { return m["t"] == "state" && m["state"] == "busy"; });
  ASSERT_TRUE(busy.is_object()) << h.host->err();
  ASSERT_TRUE(test::poll_until([&] { return h.api_got(prompt); }, 120s));

  test::ScreenSocket joined(h.host->port(), h.token, "/ws/vq/sessions/" + id);
  Json run = test::wait_for(joined, [](const Json& m) { return m["t"] == "run"; });
  ASSERT_TRUE(run.is_object());
  EXPECT_EQ(run["run"]["state"], "busy") << run;
  test::write_text(start, "open");
  Json first = test::wait_for(joined, [](const Json& m) { return m["t"] == "partial"; });
  EXPECT_TRUE(first["text"].is_string() && first["text"].get<std::string>().starts_with(opening)) << first;
  test::write_text(end, "open");
  EXPECT_TRUE(test::wait_for(joined, [&](const Json& m) {
                return m["t"] == "entries" && m.dump().find(reply) != std::string::npos;
              }).is_object());
}

// After the story, whose entry landed: the next reply's join.
void expect_no_old_text_at_join(test::ClaudeHost& h, test::ScreenSocket& screen, const std::string& id,
                                const fs::path& gate) {
  ASSERT_TRUE(test::poll_until([&] { return h.row(id)->status == "idle"; }, 120s)) << h.row(id)->status;
  expect_join_sees_only_the_new_reply(h, screen, id, "How does it end?", gate.string() + ".next",
                                      gate.string() + ".last", "The ", kEnd);
}

TEST(SessionLiveText, AReplyOfThisComputerStreamsToTheSessionScreen) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  test::TempDir gates;
  const fs::path gate = gates.path() / "gate";
  test::ClaudeHost h(story_script(gate));
  h.start();
  auto [id, host_id] = h.start_session("Hello", "laptop-1");
  ASSERT_FALSE(host_id.empty());
  test::ScreenSocket screen(h.host->port(), h.token, "/ws/vq/sessions/" + id);
  expect_live_text_first(h, screen, id, gate);
  expect_no_old_text_at_join(h, screen, id, gate);

  // A reply stopped halfway never lands as an entry: the next turn's join
  // is not shown its text either.
  ASSERT_TRUE(test::poll_until([&] { return h.row(id)->status == "idle"; }, 120s)) << h.row(id)->status;
  auto sent = h.call("POST", "/api/vq/sessions/" + id + "/messages",
                     dump_compact(Json{{"text", "Keep going"}, {"device", "laptop-1"}}));
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_TRUE(test::wait_for(screen, [](const Json& m) { return m["t"] == "partial" && m["text"] == "Half way"; })
                  .is_object());
  auto stopped = h.call("POST", "/api/vq/sessions/" + id + "/stop", dump_compact(Json{{"device", "laptop-1"}}));
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  ASSERT_TRUE(h.wait_run_state(host_id, "idle"));
  expect_join_sees_only_the_new_reply(h, screen, id, "Once more", gate.string() + ".again",
                                      gate.string() + ".again.last", "Again", "Again.");
}

TEST(SessionLiveText, AReplyOnALoopbackMachineStreamsToTheSessionScreen) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  // The sshd user's own copy of claude: it may not enter this checkout.
  test::LoopbackSshd sshd({{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}, {"CLAUDE_CODE_MAX_RETRIES", "0"}},
                          test::LoopbackSshd::Claude::give);
  if (!sshd.skip_reason().empty()) GTEST_SKIP() << sshd.skip_reason();
  ASSERT_EQ(sshd.claude_problem(), "");
  test::TempDir gates;
  const fs::path gate = gates.path() / "gate";
  test::ClaudeHost h(story_script(gate));
  h.start({{"PELORCAST_SSH_CONFIG", sshd.client_config().string()}, {"PELORCAST_CACHE_DIR", (h.dir / "cache").string()}});
  const std::string machine_id = test::add_connected_machine(h, sshd.target());
  ASSERT_FALSE(machine_id.empty());
  const std::string id = test::start_loopback_session(h, sshd, machine_id, "Hello");
  ASSERT_FALSE(id.empty());
  test::ScreenSocket screen(h.host->port(), h.token, "/ws/vq/sessions/" + id);
  ASSERT_TRUE(test::poll_until([&] {
    auto row = h.row(id);
    return row && row->status == "idle";
  }, 180s)) << h.host->err();
  expect_live_text_first(h, screen, id, gate);
  expect_no_old_text_at_join(h, screen, id, gate);
}

}  // namespace
}  // namespace ax
