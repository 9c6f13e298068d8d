// What the person sent a session of this computer is in its history after
// the built host's stop, above the quit note and in the order it came,
// whether the real `claude` had read it, queued it, taken it or never seen
// it; what comes once the stop has closed the runs is refused. A session
// the host holds no record of keeps what was sent to it for its next turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "server/raw_http.hpp"
#include "support/host_children.hpp"
#include "store/session_entries.hpp"
#include "vq/claude_host.hpp"
#include "vq/working_sessions.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::place_asked;
using test::poll_until;
using test::shown;
using test::times_asked;
using test::user_messages;

const std::string kNote =
    "Pelorcast quit while this session was working: its turn was interrupted. Send a message to carry on.";

// A Bash command that ends once the file exists.
Json gated_tool(const fs::path& gate) {
  return Json{{"command", "while [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done"}};
}

struct Rig {
  test::ClaudeHost h;
  std::string id, host_id;

  explicit Rig(const Json& turns) : h(Json{{"turns", turns}, {"plain", Json::array({Json{{"reply", "Title"}}})}}) {}

  // A new session from "laptop-1", once claude has asked the model for
  // its first turn: {its id, the host's session id}, the latter empty when
  // it did not start so.
  std::pair<std::string, std::string> new_session(const std::string& text) {
    auto made = h.call("POST", "/api/vq/sessions",
                       dump_compact(Json{{"folder", h.work.string()}, {"text", text}, {"device", "laptop-1"}}));
    EXPECT_EQ(made.status, 201) << made.body << h.host->err();
    const std::string made_id = made.body["session"].value("id", "");
    auto row = h.row(made_id);
    const bool asked = row && row->claude_session_id && poll_until([&] { return h.api_got(text); }, 120s);
    EXPECT_TRUE(asked) << h.host->err();
    return {made_id, asked ? *row->claude_session_id : std::string()};
  }
  void start_session(const std::string& text) {
    std::tie(id, host_id) = new_session(text);
    ASSERT_FALSE(host_id.empty());
  }
  test::VqAnswer send(const std::string& text, const std::string& to = {}) {
    return h.call("POST", "/api/vq/sessions/" + (to.empty() ? id : to) + "/messages",
                  dump_compact(Json{{"text", text}, {"device", "laptop-1"}}));
  }
  void send_ok(const std::string& text, const std::string& to = {}) {
    auto sent = send(text, to);
    ASSERT_EQ(sent.status, 200) << sent.body << h.host->err();
  }
  // claude's transcript of the session, once it is there.
  std::string transcript() {
    for (const auto& e : fs::recursive_directory_iterator(h.dir.path()))
      if (e.path().filename() == host_id + ".jsonl") return test::read_text(e.path());
    return {};
  }
  // Until claude has put the message in its queue of prompts.
  bool claude_queued(const std::string& text) {
    const std::string line = R"("operation":"enqueue")";
    return poll_until(
        [&] {
          const std::string t = transcript();
          for (std::size_t at = t.find(line); at != std::string::npos; at = t.find(line, at + 1)) {
            const std::size_t end = t.find('\n', at);
            if (t.substr(at, end - at).find(text) != std::string::npos) return true;
          }
          return false;
        },
        120s);
  }
  void stop() {
    h.host->signal(SIGTERM);
    ASSERT_TRUE(h.host->wait_exit(120s)) << h.host->err();
  }
  // The desktop app says it installs an update, then closes the host's
  // input (a host started with PELORCAST_SHELL and PELORCAST_EXIT_WITH_STDIN).
  void stop_for_update() {
    h.host->write_stdin(R"(VQ_SHELL {"op":"update","update":{"state":"installing","version":"9.9.9"}})" "\n");
    ASSERT_TRUE(poll_until([&] { return h.call("GET", "/api/app/update").body.value("state", "") == "installing"; }, 60s));
    h.host->close_stdin();
    ASSERT_TRUE(h.host->wait_exit(120s)) << h.host->err();
  }
  // The host, started by the desktop app when `update` (whose stop is then
  // an update's install).
  void start_host(bool update) {
    if (update) h.start({{"PELORCAST_SHELL", "1"}, {"PELORCAST_EXIT_WITH_STDIN", "1"}});
    else h.start();
  }
  // A new session at work, then `work`, then the stop (an update's when
  // `update`).
  void stop_while_it_works(bool update, const std::function<void()>& work) {
    ASSERT_NO_FATAL_FAILURE(start_session("Start the work"));
    ASSERT_TRUE(h.wait_run_state(host_id, "busy")) << h.host->err();
    ASSERT_NO_FATAL_FAILURE(work());
    if (update) {
      ASSERT_NO_FATAL_FAILURE(stop_for_update());
    } else {
      ASSERT_NO_FATAL_FAILURE(stop());
    }
  }
  // The person's prompts and the notes in the history (the session's, or
  // that one's), in order; read through `store` when given.
  std::vector<std::string> places(const std::string& of = "", SessionStore* store = nullptr) {
    std::vector<std::string> out;
    std::shared_ptr<SessionStore> opened = store != nullptr ? nullptr : h.store();
    for (const Json& e : load_last_session_entries(store != nullptr ? *store : *opened, of.empty() ? id : of, 500)) {
      const Json& content = e["content"];
      if (e.value("kind", "") == "note") out.push_back("note: " + content.value("text", ""));
      if (e.value("kind", "") != "user" || e.value("meta", false)) continue;
      if (content.is_string()) out.push_back("user: " + content.get<std::string>());
    }
    return out;
  }
};

// A message sent while a turn works, and the stop (a plain quit, or an
// update's install) at a moment that matters: it is in the history above
// the quit note (an update's stop writes none), once, in the order it
// came.
TEST(StopKeepsMessages, AMessageSentWhileATurnWorksIsAboveTheQuitNote) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  const Json held = Json::array({Json{{"text", {"Work"}}, {"hold", true}}});
  struct Case {
    const char* name;
    std::function<Json(const fs::path&)> turns;
    std::function<void(Rig&, const fs::path&)> before_stop;
    std::vector<std::string> places;
    bool update = false;  // the stop of an update's install (no quit note)
  };
  const std::vector<Case> cases = {
      {"right after its answer",
       [&](const fs::path&) { return held; },
       [](Rig& r, const fs::path&) { r.send_ok("The queued prompt"); },
       {"user: Start the work", "user: The queued prompt", "note: " + kNote}},
      {"once claude has queued it",
       [&](const fs::path&) { return held; },
       [](Rig& r, const fs::path&) {
         r.send_ok("The queued prompt");
         ASSERT_TRUE(r.claude_queued("The queued prompt")) << r.transcript();
       },
       {"user: Start the work", "user: The queued prompt", "note: " + kNote}},
      {"two of them, claude holding the first",
       [&](const fs::path&) { return held; },
       [](Rig& r, const fs::path&) {
         r.send_ok("The first queued prompt");
         ASSERT_TRUE(r.claude_queued("The first queued prompt")) << r.transcript();
         r.send_ok("The second queued prompt");
       },
       {"user: Start the work", "user: The first queued prompt", "user: The second queued prompt", "note: " + kNote}},
      // claude takes the message into the turn at its tool's end, and the
      // next tool keeps the turn under way.
      {"once claude has taken it into the turn",
       [](const fs::path& gate) {
         return Json::array({Json{{"tool", "Bash"},
                                  {"input", gated_tool(gate)},
                                  {"then", Json{{"tool", "Bash"}, {"input", gated_tool(gate.string() + ".never")}}}}});
       },
       [](Rig& r, const fs::path& gate) {
         r.send_ok("Taken into the turn");
         ASSERT_TRUE(r.claude_queued("Taken into the turn")) << r.transcript();
         test::write_text(gate, "open");
         ASSERT_TRUE(poll_until([&] { return r.h.api_got("Taken into the turn"); }, 120s)) << r.h.host->err();
       },
       {"user: Start the work", "user: Taken into the turn", "note: " + kNote}},
      {"right after its answer, at an update's stop",
       [&](const fs::path&) { return held; },
       [](Rig& r, const fs::path&) { r.send_ok("The queued prompt"); },
       {"user: Start the work", "user: The queued prompt"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir gates;
    const fs::path gate = gates / "gate";
    Rig r(c.turns(gate));
    r.start_host(c.update);
    ASSERT_NO_FATAL_FAILURE(r.stop_while_it_works(c.update, [&] { c.before_stop(r, gate); }));
    EXPECT_EQ(r.places(), c.places) << r.h.host->err();
    EXPECT_EQ(r.h.row(r.id)->status, "idle");
  }
}

// What the stop kept of a turn at work reaches claude with the session's
// next turn (the person's next message, or the resume after an update's
// install), in the same prompt and in front of it, once; the history
// shows each message once, and the turn after asks the model with each
// once more, as the conversation it is part of. What claude had taken into
// its turn is not handed again.
TEST(StopKeepsMessages, WhatTheStopKeptGoesToClaudeWithTheNextTurnOnce) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  const Json held = Json::array({Json{{"text", {"Work"}}, {"hold", true}}, Json{{"text", {"Carried on."}}}});
  const std::string resumed = "Check where you were and continue.";
  struct Case {
    const char* name;
    std::function<Json(const fs::path&)> turns;
    std::function<void(Rig&, const fs::path&)> before_stop;
    std::vector<std::string> kept;  // the messages handed with the next turn
    bool update = false;            // the stop of an update's install
  };
  const std::vector<Case> cases = {
      {"right after its answer",
       [&](const fs::path&) { return held; },
       [](Rig& r, const fs::path&) { r.send_ok("The queued prompt"); },
       {"The queued prompt"}},
      {"two of them, claude holding the first",
       [&](const fs::path&) { return held; },
       [](Rig& r, const fs::path&) {
         r.send_ok("The first queued prompt");
         ASSERT_TRUE(r.claude_queued("The first queued prompt")) << r.transcript();
         r.send_ok("The second queued prompt");
       },
       {"The first queued prompt", "The second queued prompt"}},
      {"once claude has taken it into the turn",
       [](const fs::path& gate) {
         return Json::array({Json{{"tool", "Bash"},
                                  {"input", gated_tool(gate)},
                                  {"then", Json{{"tool", "Bash"}, {"input", gated_tool(gate.string() + ".never")}}}},
                             Json{{"text", {"Carried on."}}}});
       },
       [](Rig& r, const fs::path& gate) {
         r.send_ok("Taken into the turn");
         ASSERT_TRUE(r.claude_queued("Taken into the turn")) << r.transcript();
         test::write_text(gate, "open");
         ASSERT_TRUE(poll_until([&] { return r.h.api_got("Taken into the turn"); }, 120s)) << r.h.host->err();
       },
       {}},
      {"at an update's stop, once claude has queued it",
       [&](const fs::path&) { return held; },
       [](Rig& r, const fs::path&) {
         r.send_ok("The queued prompt");
         ASSERT_TRUE(r.claude_queued("The queued prompt")) << r.transcript();
       },
       {"The queued prompt"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir gates;
    const fs::path gate = gates / "gate";
    Rig r(c.turns(gate));
    r.start_host(c.update);
    ASSERT_NO_FATAL_FAILURE(r.stop_while_it_works(c.update, [&] { c.before_stop(r, gate); }));
    const std::vector<std::string> at_the_stop = r.places();

    // The next turn: the resume after the install, or the person's message.
    r.start_host(c.update);
    std::string next = "Go on";
    if (c.update) {
      next = resumed;
      ASSERT_TRUE(poll_until([&] { return r.h.api_got(resumed); }, 120s)) << r.h.host->err();
    } else {
      ASSERT_NO_FATAL_FAILURE(r.send_ok(next));
    }
    ASSERT_TRUE(poll_until([&] { return r.h.row(r.id)->status == "idle"; }, 120s)) << r.h.host->err();
    const Json asked = r.h.api_request_with(next);
    const auto messages = user_messages(asked);
    ASSERT_FALSE(messages.empty()) << shown(asked);
    std::vector<std::string> prompt = c.kept;
    const std::vector<std::string>& newest = messages.back();
    ASSERT_FALSE(newest.empty());
    // The resume's text is the last of the prompt, whole.
    std::vector<std::string> newest_shown = newest;
    if (c.update && newest_shown.back().find(resumed) != std::string::npos) newest_shown.back() = resumed;
    prompt.push_back(next);
    // What claude adds of its own to a cut turn's end may come first.
    if (newest_shown.size() > prompt.size())
      newest_shown.erase(newest_shown.begin(), newest_shown.end() - static_cast<std::ptrdiff_t>(prompt.size()));
    EXPECT_EQ(newest_shown, prompt) << shown(asked);
    for (const std::string& text : c.kept) EXPECT_EQ(times_asked(asked, text), 1u) << text << shown(asked);
    if (!c.update) {
      EXPECT_EQ(times_asked(asked, "Taken into the turn"), c.kept.empty() ? 1u : 0u) << shown(asked);
    }

    // The history holds each once, where the stop put it.
    std::vector<std::string> after = at_the_stop;
    if (!c.update) after.push_back("user: " + next);
    std::vector<std::string> now = r.places();
    if (c.update) {
      ASSERT_FALSE(now.empty());
      ASSERT_NE(now.back().find(resumed), std::string::npos) << now.back();
      now.pop_back();
    }
    EXPECT_EQ(now, after);

    // The turn after has them once, as the conversation it follows.
    ASSERT_TRUE(r.h.wait_run_state(r.host_id, "idle")) << r.h.host->err();
    ASSERT_NO_FATAL_FAILURE(r.send_ok("Once more"));
    ASSERT_TRUE(poll_until([&] { return r.h.api_got("Once more"); }, 120s)) << r.h.host->err();
    const Json later = r.h.api_request_with("Once more");
    for (const std::string& text : c.kept) EXPECT_EQ(times_asked(later, text), 1u) << text << shown(later);
    r.h.host->signal(SIGTERM);
    ASSERT_TRUE(r.h.host->wait_exit(120s));
  }
}

// A message the stop kept rides with the person's next message, and the
// claude started for that turn ends before it took the turn in (it exits
// at once, its input unread): the message is kept again, in front and
// once, and the turn after hands it to the model once, in front of its
// own. Before, the failed turn took it out of kept-messages.json for good.
TEST(StopKeepsMessages, AKeptMessageStaysKeptWhenTheTurnCarryingItNeverReachedClaude) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  Rig r(Json::array({Json{{"text", {"Work"}}, {"hold", true}}, Json{{"text", {"Carried on."}}}}));
  r.start_host(false);
  ASSERT_NO_FATAL_FAILURE(r.stop_while_it_works(false, [&] { r.send_ok("The queued prompt"); }));
  const fs::path kept = r.h.data / "kept-messages.json";
  auto kept_list = [&] {
    const Json file = parse_lenient(test::read_text(kept)).value_or(Json::object());
    std::vector<std::string> out;
    const Json& list = json_member_or_null(json_member_or_null(file, "sessions"), r.host_id);
    if (list.is_array())
      for (const Json& m : list) out.push_back(m.value("content", Json("")).dump());
    return out;
  };
  const std::vector<std::string> at_the_stop = kept_list();
  ASSERT_EQ(at_the_stop, (std::vector<std::string>{Json("The queued prompt").dump()})) << test::read_text(kept);

  // The next start's claude exits before it reads its input.
  const std::string models = test::read_text(r.h.data / "models.json");
  Json failing = Json::parse(models);
  test::TempDir scratch;
  test::write_text(scratch / "script.json", R"([{"err":"No conversation found"},{"exit":1}])");
  failing["claudePath"] = (test::fakes_dir() / "fake_claude.js").string();
  failing["claudeEnv"]["FAKE_CLAUDE_SCRIPT"] = (scratch / "script.json").string();
  failing["claudeEnv"]["FAKE_CLAUDE_RECORD_LOG"] = (scratch / "starts").string();
  test::write_text(r.h.data / "models.json", dump_compact(failing));
  r.h.start();
  auto sent = r.send("Carried to no claude");
  ASSERT_TRUE(poll_until([&] { return !test::read_text(scratch / "starts").empty(); }, 120s))
      << sent.body << r.h.host->err();
  EXPECT_TRUE(poll_until([&] { return kept_list() == at_the_stop; }, 60s))
      << sent.status << " " << sent.body << "\n" << test::read_text(kept) << r.h.host->err();
  ASSERT_NO_FATAL_FAILURE(r.stop());
  EXPECT_EQ(kept_list(), at_the_stop) << test::read_text(kept);

  // The turn after, with the real claude, carries it once.
  test::write_text(r.h.data / "models.json", models);
  r.h.start();
  ASSERT_NO_FATAL_FAILURE(r.send_ok("Go on"));
  ASSERT_TRUE(poll_until([&] { return r.h.api_got("Go on"); }, 120s)) << r.h.host->err();
  ASSERT_TRUE(r.h.wait_run_state(r.host_id, "idle")) << r.h.host->err();
  const Json asked = r.h.api_request_with("Go on");
  const auto messages = user_messages(asked);
  ASSERT_FALSE(messages.empty()) << shown(asked);
  std::vector<std::string> newest = messages.back();
  if (newest.size() > 2) newest.erase(newest.begin(), newest.end() - 2);
  EXPECT_EQ(newest, (std::vector<std::string>{"The queued prompt", "Go on"})) << shown(asked);
  EXPECT_EQ(times_asked(asked, "The queued prompt"), 1u) << shown(asked);
  const std::vector<std::string> places = r.places();
  EXPECT_EQ(std::ranges::count(places, std::string("user: The queued prompt")), 1) << Json(places).dump();
  EXPECT_TRUE(poll_until([&] { return kept_list().empty(); }, 60s)) << test::read_text(kept);
  r.h.host->signal(SIGTERM);
  ASSERT_TRUE(r.h.host->wait_exit(120s)) << r.h.host->err();
  EXPECT_TRUE(kept_list().empty()) << test::read_text(kept);
}

// Two sessions at work as the host stops (a plain quit, or an update's
// install when `update`): the first one's turn ends whole once the stop has
// listed the sessions at work, before their claude is ended; the second's
// is still under way and is cut. A save of the connections that the disk
// holds keeps the stop on its way meanwhile. Gives the second session's
// ids: {its id, the host's session id}.
std::pair<std::string, std::string> stop_as_a_turn_ends_whole(Rig& r, const fs::path& gate, bool update) {
  test::TempDir marks;
  const fs::path hold = marks / "hold", disk_log = marks / "disk-log";
  std::map<std::string, std::string> env{{"LD_PRELOAD", AX_SLOW_DISK_LIB},
                                         {"SLOW_DISK_MS", "0"},
                                         {"SLOW_DISK_HOLD", hold.string()},
                                         {"SLOW_DISK_LOG", disk_log.string()}};
  if (update) env.insert({{"PELORCAST_SHELL", "1"}, {"PELORCAST_EXIT_WITH_STDIN", "1"}});
  std::pair<std::string, std::string> cut;
  [&] {
    ASSERT_NO_FATAL_FAILURE(r.h.start(env));
    ASSERT_NO_FATAL_FAILURE(r.start_session("Start the work"));
    ASSERT_TRUE(r.h.wait_run_state(r.host_id, "busy")) << r.h.host->err();
    auto made = r.h.call("POST", "/api/vq/sessions",
                         dump_compact(Json{{"folder", r.h.work.string()}, {"text", "Keep on working"}, {"device", "laptop-1"}}));
    ASSERT_EQ(made.status, 201) << made.body << r.h.host->err();
    cut.first = made.body["session"].value("id", "");
    auto row = r.h.row(cut.first);
    ASSERT_TRUE(row && row->claude_session_id);
    cut.second = *row->claude_session_id;
    ASSERT_TRUE(poll_until([&] { return r.h.api_got("Keep on working"); }, 120s)) << r.h.host->err();
    ASSERT_TRUE(r.h.wait_run_state(cut.second, "busy")) << r.h.host->err();
    if (update) {
      r.h.host->write_stdin(R"(VQ_SHELL {"op":"update","update":{"state":"installing","version":"9.9.9"}})" "\n");
      ASSERT_TRUE(
          poll_until([&] { return r.h.call("GET", "/api/app/update").body.value("state", "") == "installing"; }, 60s));
    }
    test::ScreenSocket run_stream(r.h.host->port(), r.h.token, "/ws/sessions/" + r.host_id);
    // A change of the connections, whose save the stop waits for.
    test::write_text(hold, ".vault.json*\n");
    std::thread change([&] {
      (void)r.h.call("POST", "/api/connections/personal/add",
                     R"({"service":"api","name":"srv","secret":"T","domains":["a.example.com"]})");
    });
    const bool held =
        poll_until([&] { return test::read_text(disk_log).find("held .vault.json") != std::string::npos; }, 120s);
    if (!held) fs::remove(hold);
    if (!held) change.join();
    ASSERT_TRUE(held) << r.h.host->err();
    if (update) {
      r.h.host->close_stdin();
    } else {
      r.h.host->signal(SIGTERM);
    }
    // Once the stop has listed the sessions at work, the first turn ends
    // whole.
    const std::string line = update ? "Install and restart: 2 working sessions remembered, resumed after the restart"
                                    : "Quit: 2 working sessions stopped";
    const bool listed = poll_until([&] { return r.h.host->err().find(line) != std::string::npos; }, 120s);
    test::write_text(gate, "open");
    const Json ended = listed ? test::wait_for(run_stream, [](const Json& m) { return m["t"] == "result"; }) : Json();
    const Json idle = ended.is_object() ? test::wait_for(run_stream, [](const Json& m) {
      return m["t"] == "state" && m["state"] == "idle";
    }) : Json();
    fs::remove(hold);
    change.join();
    ASSERT_TRUE(listed) << r.h.host->err();
    ASSERT_TRUE(idle.is_object()) << r.h.host->err();
    ASSERT_TRUE(r.h.host->wait_exit(120s)) << r.h.host->err();
  }();
  return cut;
}

// The first turn's whole answer, a second that is cut: the script.
Json one_whole_one_cut(const fs::path& gate) {
  return Json::array({Json{{"text", {"Whole ", "answer."}}, {"until_file", gate.string()}},
                      Json{{"text", {"Cut"}}, {"hold", true}}, Json{{"text", {"Carried on."}}}});
}

// Whether the session's history holds the whole answer.
bool answered_whole(Rig& r) {
  bool answered = false;
  for (const Json& e : load_last_session_entries(*r.h.store(), r.id, 500))
    answered = answered || (e.value("kind", "") == "assistant" && e.dump().find("Whole answer.") != std::string::npos);
  return answered;
}

// A session deleted after the stop kept a message for it takes the message
// with it: kept-messages.json no longer holds its text, while another
// session's kept message stays there for that session's next turn. A disk
// that refuses the file's save, or a file whose read at the start did not
// finish, fails no deletion: the log says so, the file is left as it was,
// and the save owed then at the host's stop drops the message and keeps
// the other. Before, the text stayed in the file for good.
TEST(StopKeepsMessages, ADeletedSessionTakesItsKeptMessagesWithIt) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  const Json held = Json::array({Json{{"text", {"Work"}}, {"hold", true}}});
  struct Case {
    const char* name;
    std::string refused;  // the disk refuses to rename onto these, from the delete on
    std::string unread;   // the reads of these fail, from the second start on
  };
  for (const Case& c : {Case{"the save is kept", "", ""}, Case{"the disk refuses the save", "kept-messages.json\n", ""},
                        Case{"the file does not read at the start", "", "kept-messages.json\n"}}) {
    SCOPED_TRACE(c.name);
    test::TempDir marks;
    const fs::path refusals = marks / "refused", failing = marks / "unread";
    const std::map<std::string, std::string> disk{{"LD_PRELOAD", AX_SLOW_DISK_LIB},
                                                  {"SLOW_DISK_MS", "0"},
                                                  {"DISK_REFUSE", refusals.string()},
                                                  {"DISK_FAIL_READS", failing.string()}};
    Rig r(held);
    r.h.start(disk);
    ASSERT_NO_FATAL_FAILURE(r.start_session("Start the work"));
    ASSERT_TRUE(r.h.wait_run_state(r.host_id, "busy")) << r.h.host->err();
    ASSERT_NO_FATAL_FAILURE(r.send_ok("Kept for the deleted one"));
    const auto [other_id, other_host_id] = r.new_session("Start the other work");
    ASSERT_FALSE(other_host_id.empty());
    ASSERT_TRUE(r.h.wait_run_state(other_host_id, "busy")) << r.h.host->err();
    ASSERT_NO_FATAL_FAILURE(r.send_ok("Kept for the other one", other_id));
    ASSERT_NO_FATAL_FAILURE(r.stop());
    const fs::path kept = r.h.data / "kept-messages.json";
    const std::string at_the_stop = test::read_text(kept);
    for (const std::string& held_text : {r.host_id, std::string("Kept for the deleted one"), other_host_id,
                                         std::string("Kept for the other one")})
      ASSERT_NE(at_the_stop.find(held_text), std::string::npos) << held_text << ": " << at_the_stop;

    if (!c.unread.empty()) test::write_text(failing, c.unread);
    r.h.start(disk);
    if (!c.refused.empty()) test::write_text(refusals, c.refused);
    auto deleted = r.h.call("DELETE", "/api/vq/sessions/" + r.id, "{}");
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(deleted.body, (Json{{"ok", true}}));
    EXPECT_FALSE(r.h.row(r.id).has_value());
    if (!c.refused.empty() || !c.unread.empty()) {
      EXPECT_TRUE(poll_until(
          [&] { return r.h.host->err().find("kept-messages.json could not be saved (") != std::string::npos; }, 60s))
          << r.h.host->err();
      EXPECT_EQ(test::read_text(kept), at_the_stop);
      fs::remove(refusals);
      fs::remove(failing);
      r.h.host->signal(SIGTERM);
      ASSERT_TRUE(r.h.host->wait_exit(120s)) << r.h.host->err();
      EXPECT_EQ(r.h.host->err().find("could not be saved as Pelorcast stopped"), std::string::npos) << r.h.host->err();
    }
    const std::string after = test::read_text(kept);
    EXPECT_EQ(after.find("Kept for the deleted one"), std::string::npos) << after;
    EXPECT_EQ(after.find(r.host_id), std::string::npos) << after;
    const Json file = Json::parse(after);
    ASSERT_TRUE(file["sessions"].contains(other_host_id)) << after;
    ASSERT_EQ(file["sessions"][other_host_id].size(), 1u) << after;
    EXPECT_EQ(file["sessions"][other_host_id][0]["content"], Json("Kept for the other one")) << after;
    EXPECT_EQ(test::file_mode(kept), 0600u);
  }
}

// A turn that ends whole while the host stops was not cut: the session
// keeps the whole answer and gets no quit note; one still under way as its
// claude ended gets it.
TEST(StopKeepsMessages, ATurnThatEndsWholeWhileTheHostStopsGetsNoQuitNote) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  test::TempDir marks;
  const fs::path gate = marks / "gate";
  Rig r(one_whole_one_cut(gate));
  std::pair<std::string, std::string> cut;
  ASSERT_NO_FATAL_FAILURE(cut = stop_as_a_turn_ends_whole(r, gate, false));
  EXPECT_EQ(r.places(), (std::vector<std::string>{"user: Start the work"})) << r.h.host->err();
  EXPECT_TRUE(answered_whole(r));
  EXPECT_EQ(r.h.row(r.id)->status, "idle");
  EXPECT_EQ(r.places(cut.first), (std::vector<std::string>{"user: Keep on working", "note: " + kNote}));
  EXPECT_EQ(r.h.row(cut.first)->status, "idle");
}

// The same at an update's install: once the runs have ended the stop's
// resume.json remembers only the session it cut, as interrupted, and the
// next start resumes that one alone; the one whose turn ended whole is not
// told its last turn was interrupted.
TEST(StopKeepsMessages, ATurnThatEndsWholeWhileAnUpdateStopsTheHostIsNotResumed) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  test::TempDir marks;
  const fs::path gate = marks / "gate";
  Rig r(one_whole_one_cut(gate));
  std::pair<std::string, std::string> cut;
  ASSERT_NO_FATAL_FAILURE(cut = stop_as_a_turn_ends_whole(r, gate, true));
  EXPECT_NE(r.h.host->err().find(
                "Install and restart: once the runs ended, 1 working session remembered (1 turn ended whole since "
                "the stop began)"),
            std::string::npos)
      << r.h.host->err();
  auto remembered = read_remembered_json(test::read_text(r.h.data / "resume.json"));
  ASSERT_TRUE(remembered) << remembered.error().message;
  ASSERT_EQ(remembered->sessions.size(), 1u);
  EXPECT_EQ(remembered->sessions[0].id, cut.first);
  EXPECT_EQ(remembered->sessions[0].claude_session_id, cut.second);
  EXPECT_TRUE(remembered->sessions[0].mid_turn);
  EXPECT_EQ(r.places(), (std::vector<std::string>{"user: Start the work"})) << r.h.host->err();
  EXPECT_TRUE(answered_whole(r));

  // The next start resumes the cut one, told its turn was interrupted.
  r.start_host(true);
  ASSERT_TRUE(poll_until([&] { return r.h.host->err().find("resumed 1 session the restart for 9.9.9") != std::string::npos; },
                         120s))
      << r.h.host->err();
  const std::string resumed = "Pelorcast was restarted to install version 9.9.9 while you were working.";
  ASSERT_TRUE(poll_until([&] { return r.h.api_got(resumed); }, 120s)) << r.h.host->err();
  const std::string asked = r.h.api_request_with(resumed).dump();
  EXPECT_NE(asked.find("Keep on working"), std::string::npos) << asked;
  EXPECT_NE(asked.find(resumed + " Your last turn was interrupted."), std::string::npos) << asked;
  EXPECT_EQ(r.places(), (std::vector<std::string>{"user: Start the work"})) << r.h.host->err();
  for (const Json& request : r.h.api->requests())
    EXPECT_FALSE(request["body"].dump().find(resumed) != std::string::npos &&
                 request["body"].dump().find("Start the work") != std::string::npos)
        << request["body"].dump();
  r.h.host->signal(SIGTERM);
  ASSERT_TRUE(r.h.host->wait_exit(120s)) << r.h.host->err();
}

// A message the person sent while a turn worked waits for the turn's end
// (another model asked for it); an update's stop closes claude's input, and
// the turn then ends whole before claude is ended: the message is kept, its
// session stays in resume.json, not interrupted, and the resume after the
// restart hands the message to claude in front of the resume's text, once.
// Before, resume.json dropped the session once its turn had ended whole
// (the file was deleted, it being the only one), and the message waited
// unanswered until the person sent another.
TEST(StopKeepsMessages, AMessageWaitingAsAnUpdateStopsAWholeTurnGoesWithItsResume) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  test::TempDir marks;
  const fs::path gate = marks / "gate", hold = marks / "hold", disk_log = marks / "disk-log";
  const std::string waiting = "The prompt that waits for the next turn";
  Rig r(Json::array({Json{{"text", {"Whole ", "answer."}}, {"until_file", gate.string()}}, Json{{"text", {"Carried on."}}}}));
  r.h.start({{"LD_PRELOAD", AX_SLOW_DISK_LIB},
             {"SLOW_DISK_MS", "0"},
             {"SLOW_DISK_LOG", disk_log.string()},
             {"DISK_HOLD_SIGTERM", hold.string()},
             {"PELORCAST_SHELL", "1"},
             {"PELORCAST_EXIT_WITH_STDIN", "1"}});
  ASSERT_NO_FATAL_FAILURE(r.start_session("Start the work"));
  ASSERT_TRUE(r.h.wait_run_state(r.host_id, "busy")) << r.h.host->err();
  auto sent = r.h.call("POST", "/api/sessions/" + r.host_id + "/messages",
                       dump_compact(Json{{"text", waiting}, {"device", "laptop-1"}, {"agent", {{"model", "opus"}}}}));
  ASSERT_EQ(sent.status, 200) << sent.body << r.h.host->err();
  ASSERT_EQ(sent.body["item"]["how"], "waits") << sent.body;
  const auto claudes = [&] {
    return test::children_of(r.h.host->pid(), [](const std::vector<std::string>& args) {
      return std::ranges::find(args, "--replay-user-messages") != args.end();
    });
  };
  ASSERT_EQ(claudes().size(), 1u);
  r.h.host->write_stdin(R"(VQ_SHELL {"op":"update","update":{"state":"installing","version":"9.9.9"}})" "\n");
  ASSERT_TRUE(poll_until([&] { return r.h.call("GET", "/api/app/update").body.value("state", "") == "installing"; }, 60s));
  {
    test::ScreenSocket run_stream(r.h.host->port(), r.h.token, "/ws/sessions/" + r.host_id);
    // The stop closes claude's input; its end waits, and the turn ends whole
    // meanwhile: claude finishes it and ends by itself.
    test::write_text(hold, std::to_string(r.h.host->pid()));
    r.h.host->close_stdin();
    const bool ending =
        poll_until([&] { return test::read_text(disk_log).find("held SIGTERM") != std::string::npos; }, 120s);
    test::write_text(gate, "open");
    const Json ended = ending ? test::wait_for(run_stream, [](const Json& m) { return m["t"] == "result"; }) : Json();
    const bool gone = ended.is_object() && poll_until([&] { return claudes().empty(); }, 120s);
    fs::remove(hold);
    ASSERT_TRUE(ending) << r.h.host->err();
    ASSERT_TRUE(ended.is_object()) << r.h.host->err();
    ASSERT_TRUE(gone) << r.h.host->err();
  }
  ASSERT_TRUE(r.h.host->wait_exit(120s)) << r.h.host->err();
  EXPECT_TRUE(answered_whole(r));
  EXPECT_FALSE(r.h.api_got(waiting));
  EXPECT_EQ(r.places(), (std::vector<std::string>{"user: Start the work", "user: " + waiting})) << r.h.host->err();
  auto remembered = read_remembered_json(test::read_text(r.h.data / "resume.json"));
  ASSERT_TRUE(remembered) << remembered.error().message << r.h.host->err();
  ASSERT_EQ(remembered->sessions.size(), 1u);
  EXPECT_EQ(remembered->sessions[0].id, r.id);
  EXPECT_FALSE(remembered->sessions[0].mid_turn);

  // The next start resumes it: the message, then the resume's text, which
  // does not say the turn was interrupted.
  r.start_host(true);
  ASSERT_TRUE(poll_until([&] { return r.h.api_got(waiting); }, 120s)) << r.h.host->err();
  const Json asked = r.h.api_request_with(waiting);
  EXPECT_EQ(times_asked(asked, waiting), 1u) << shown(asked);
  const auto messages = user_messages(asked);
  ASSERT_FALSE(messages.empty()) << shown(asked);
  const std::string resumed =
      "[Pelorcast] Pelorcast was restarted to install version 9.9.9 while you were working. Check where you were and "
      "continue.";
  const std::vector<std::string>& newest = messages.back();
  ASSERT_EQ(newest.size(), 2u) << shown(asked);
  EXPECT_EQ(newest[0], waiting);
  EXPECT_TRUE(newest[1].starts_with(resumed)) << shown(asked);
  ASSERT_TRUE(poll_until([&] { return r.h.row(r.id)->status == "idle"; }, 120s)) << r.h.host->err();
  std::vector<std::string> now = r.places();
  ASSERT_EQ(now.size(), 3u) << Json(now).dump();
  EXPECT_EQ(now[1], "user: " + waiting);
  EXPECT_NE(now[2].find(resumed), std::string::npos) << now[2];
  r.h.host->signal(SIGTERM);
  ASSERT_TRUE(r.h.host->wait_exit(120s)) << r.h.host->err();
}

// With no live run the message starts one by take-over: stopped at once,
// before claude has read it, or once claude has it, the message is above
// the quit note; the next start and a screen that follows the session
// bring nothing of the cut turn again, and the next turn asks the model
// with it once.
TEST(StopKeepsMessages, TheFirstMessageAfterAStartIsAboveTheQuitNote) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  struct Case {
    const char* name;
    bool wait_for_claude;
  };
  for (const Case& c : {Case{"right after its answer", false}, Case{"once claude has asked the model", true}}) {
    SCOPED_TRACE(c.name);
    // The answer to the message after the start waits for the gate (an
    // answer under way); claude may first ask for it after the next start.
    test::TempDir gates;
    const fs::path gate = gates / "gate";
    Rig r(Json::array({Json{{"text", {"Ready."}}}, Json{{"text", {"Work"}}, {"until_file", gate.string()}},
                       Json{{"text", {"Carried on."}}}}));
    r.h.start();
    ASSERT_NO_FATAL_FAILURE(r.start_session("First words"));
    ASSERT_TRUE(poll_until([&] { return r.h.row(r.id)->status == "idle"; }, 120s)) << r.h.host->err();
    ASSERT_NO_FATAL_FAILURE(r.stop());
    r.h.start();
    ASSERT_NO_FATAL_FAILURE(r.send_ok("After the start"));
    if (c.wait_for_claude) {
      ASSERT_TRUE(poll_until([&] { return r.h.api_got("After the start"); }, 120s)) << r.h.host->err();
    }
    ASSERT_NO_FATAL_FAILURE(r.stop());
    const std::vector<std::string> kept = {"user: First words", "user: After the start", "note: " + kNote};
    EXPECT_EQ(r.places(), kept) << r.h.host->err();

    r.h.start();
    test::ScreenSocket screen(r.h.host->port(), r.h.token, "/ws/vq/sessions/" + r.id);
    test::write_text(gate, "open");
    ASSERT_NO_FATAL_FAILURE(r.send_ok("Go on"));
    ASSERT_TRUE(r.h.wait_run_state(r.host_id, "idle")) << r.h.host->err();
    ASSERT_TRUE(poll_until([&] { return r.h.row(r.id)->status == "idle"; }, 120s)) << r.h.host->err();
    std::vector<std::string> after = kept;
    after.push_back("user: Go on");
    EXPECT_EQ(r.places(), after);
    // The model has it once, whether claude had read it before the stop
    // or it came with the next turn.
    const Json asked = r.h.api_request_with("Go on");
    EXPECT_EQ(times_asked(asked, "After the start"), 1u) << shown(asked);
  }
}

// A message that comes once the stop has closed the runs (it ends their
// processes), on a connection the host kept open, is refused, or not
// answered when the host has ended meanwhile: it is not answered 200 and
// then lost.
TEST(StopKeepsMessages, AMessageThatComesWhileTheHostStopsIsRefused) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  test::TempDir marks;
  const fs::path started = marks / "started", termed = marks / "termed";
  const std::string tool = "touch '" + started.string() + "'; trap \"touch '" + termed.string() +
                           "'\" TERM; while true; do sleep 0.05; done";
  Rig r(Json::array({Json{{"tool", "Bash"}, {"input", {{"command", tool}}}}}));
  r.h.start();
  ASSERT_NO_FATAL_FAILURE(r.start_session("Start the work"));
  ASSERT_TRUE(poll_until([&] { return fs::exists(started); }, 120s)) << r.h.host->err();
  test::RawConnection kept(r.h.host->port());
  const std::string auth = "Host: 127.0.0.1\r\nAuthorization: Bearer " + r.h.token + "\r\n";
  ASSERT_TRUE(kept.send("GET /api/host HTTP/1.1\r\n" + auth + "\r\n"));
  auto first = kept.read_answer();
  ASSERT_TRUE(first && first->status == 200);

  // The stop has closed the runs once it ends their processes.
  r.h.host->signal(SIGTERM);
  ASSERT_TRUE(poll_until([&] { return fs::exists(termed); }, 120s)) << r.h.host->err();
  const std::string body = dump_compact(Json{{"text", "Sent while stopping"}, {"device", "laptop-1"}});
  const bool sent = kept.send("POST /api/sessions/" + r.host_id + "/messages HTTP/1.1\r\n" + auth +
                              "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body);
  if (auto answer = sent ? kept.read_answer() : std::nullopt) {
    EXPECT_EQ(answer->status, 503) << answer->body;
    EXPECT_EQ(parse_lenient(answer->body).value_or(Json())["message"], Json("Pelorcast is stopping.")) << answer->body;
  }
  ASSERT_TRUE(r.h.host->wait_exit(120s)) << r.h.host->err();
  EXPECT_EQ(r.places(), (std::vector<std::string>{"user: Start the work", "note: " + kNote}));
}

}  // namespace
}  // namespace ax

namespace ax {
namespace {

// The kept-messages.json lists of the session ("sessions": what is kept,
// "sent": what waits for claude's transcript), as their texts.
std::vector<std::string> listed(Rig& r, const char* which) {
  const Json file = parse_lenient(test::read_text(r.h.data / "kept-messages.json")).value_or(Json::object());
  std::vector<std::string> out;
  const Json& list = json_member_or_null(json_member_or_null(file, which), r.host_id);
  if (list.is_array())
    for (const Json& m : list) out.push_back(m.value("content", Json("")).dump());
  return out;
}

// The host ends: by its stop (SIGTERM), or killed (SIGKILL), its claude
// left running for the next start to end.
void end_host(Rig& r, int sig) {
  r.h.host->signal(sig);
  ASSERT_TRUE(r.h.host->wait_exit(120s)) << r.h.host->err();
}

// Two messages sent while a turn's answer streams wait in claude's queue,
// and claude takes them as one prompt once that turn ends (one transcript
// line, "Alpha\nBravo"). The session's record says running from the first
// turn on through that prompt's turn, never idle between, and ends as that
// turn does: idle when it ends whole; the quit note after it when the host
// ends while it works, by its stop or killed. Neither message is kept for
// the next turn, the history shows each once, and the next turn asks the
// model with each once. Before, the stop kept both, the history showed
// "Alpha" twice and the next turn asked the model with each twice; and the
// record said idle as the first turn ended, so a host killed then wrote no
// quit note. A slow disk makes each write of the sessions store take a
// moment, so what the record says between two of them is there to be read.
TEST(StopKeepsMessages, MessagesClaudeTookAsOnePromptAreNotKeptAgain) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  const std::map<std::string, std::string> disk{{"LD_PRELOAD", AX_SLOW_DISK_LIB}, {"SLOW_DISK_MS", "100"}};
  for (const int sig : {0, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == 0 ? "the turn ends" : sig == SIGTERM ? "the host's stop" : "the host killed");
    test::TempDir gates;
    const fs::path gate = gates / "gate", second_gate = gates / "second-gate";
    Rig r(Json::array({Json{{"text", {"Work"}}, {"until_file", gate.string()}},
                       Json{{"text", {"Both"}}, {"until_file", second_gate.string()}}, Json{{"text", {"Carried on."}}}}));
    r.h.start(disk);
    ASSERT_NO_FATAL_FAILURE(r.start_session("Start the work"));
    ASSERT_TRUE(r.h.wait_run_state(r.host_id, "busy")) << r.h.host->err();
    ASSERT_NO_FATAL_FAILURE(r.send_ok("Alpha"));
    ASSERT_NO_FATAL_FAILURE(r.send_ok("Bravo"));
    ASSERT_TRUE(r.claude_queued("Bravo")) << r.transcript();
    // From the first turn's end until the record says otherwise than
    // running, or the merged prompt is in the history: the host's stream
    // has told of that end and of the next turn's start by then.
    std::vector<std::string> places = {"user: Start the work", "user: Alpha\nBravo"};
    const std::shared_ptr<SessionStore> store = r.h.store();
    auto status = [&] { return get_session(*store, r.id)->status; };
    test::write_text(gate, "open");
    ASSERT_TRUE(poll_until([&] { return status() != "running" || r.places("", store.get()) == places; }, 120s));
    EXPECT_EQ(status(), "running");
    ASSERT_TRUE(poll_until([&] { return r.h.api_got("Alpha\\nBravo"); }, 120s)) << r.transcript();
    if (sig == 0) {
      test::write_text(second_gate, "open");
      EXPECT_TRUE(poll_until([&] { return r.h.row(r.id)->status == "idle"; }, 120s)) << r.h.row(r.id)->status;
    } else {
      ASSERT_NO_FATAL_FAILURE(end_host(r, sig));
      if (sig == SIGTERM) {
        EXPECT_TRUE(listed(r, "sessions").empty()) << test::read_text(r.h.data / "kept-messages.json");
      }
      r.h.start(disk);
      places.push_back("note: " + kNote);
    }
    EXPECT_EQ(r.places(), places) << r.h.host->err();
    EXPECT_TRUE(listed(r, "sessions").empty()) << test::read_text(r.h.data / "kept-messages.json");
    EXPECT_TRUE(listed(r, "sent").empty()) << test::read_text(r.h.data / "kept-messages.json");
    ASSERT_NO_FATAL_FAILURE(r.send_ok("Go on"));
    ASSERT_TRUE(poll_until([&] { return r.h.api_got("Go on"); }, 120s)) << r.h.host->err();
    ASSERT_TRUE(r.h.wait_run_state(r.host_id, "idle")) << r.h.host->err();
    const Json asked = r.h.api_request_with("Go on");
    EXPECT_EQ(times_asked(asked, "Alpha"), 1u) << shown(asked);
    EXPECT_EQ(times_asked(asked, "Bravo"), 1u) << shown(asked);
    const auto messages = user_messages(asked);
    ASSERT_FALSE(messages.empty()) << shown(asked);
    EXPECT_EQ(messages.back(), (std::vector<std::string>{"Go on"})) << shown(asked);
    places.push_back("user: Go on");
    EXPECT_TRUE(poll_until([&] { return r.places() == places; }, 60s)) << Json(r.places()).dump();
    ASSERT_NO_FATAL_FAILURE(end_host(r, SIGTERM));
  }
}

// A message answered 200 is on the disk before its answer. The host killed
// at the moments that matter, each tried three times: at once after the
// answer, once claude asked the model with it, and while it waits behind a
// working turn; what a stop kept earlier rides with it. The next start puts
// the message in the session's history once, above the note, and the next
// turn asks the model with each of them once, in the order they were sent.
// Before, a message killed at once was in no history and reached no claude,
// and the kept one it carried was lost with it.
TEST(StopKeepsMessages, AMessageAnsweredIsKeptWhenTheHostIsKilled) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  struct Case {
    const char* name;
    bool kept_first;     // a stop kept "Kept K" before
    bool claude_has_it;  // killed once the model was asked with it
  };
  const std::vector<Case> cases = {{"at once after its answer, carrying a kept one", true, false},
                                   {"once claude asked the model with it, carrying a kept one", true, true},
                                   {"at once, while it waits behind a working turn", false, false}};
  for (const Case& c : cases) {
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      test::TempDir gates;
      const fs::path gate = gates / "gate";
      Rig r(Json::array({Json{{"text", {"Work"}}, {"hold", true}}, Json{{"text", {"Again"}}, {"until_file", gate.string()}},
                         Json{{"text", {"Carried on."}}}}));
      r.h.start();
      std::vector<std::string> places = {"user: Start the work"};
      if (c.kept_first) {
        ASSERT_NO_FATAL_FAILURE(r.stop_while_it_works(false, [&] { r.send_ok("Kept K"); }));
        ASSERT_EQ(listed(r, "sessions"), (std::vector<std::string>{Json("Kept K").dump()}));
        places.insert(places.end(), {"user: Kept K", "note: " + kNote});
        r.h.start();
      } else {
        ASSERT_NO_FATAL_FAILURE(r.start_session("Start the work"));
        ASSERT_TRUE(r.h.wait_run_state(r.host_id, "busy")) << r.h.host->err();
      }
      ASSERT_NO_FATAL_FAILURE(r.send_ok("Sent D"));
      if (c.claude_has_it) {
        ASSERT_TRUE(poll_until([&] { return r.h.api_got("Sent D"); }, 120s)) << r.h.host->err();
      }
      ASSERT_NO_FATAL_FAILURE(end_host(r, SIGKILL));

      r.h.start();
      places.insert(places.end(), {"user: Sent D", "note: " + kNote});
      EXPECT_EQ(r.places(), places) << r.h.host->err();
      test::write_text(gate, "open");
      ASSERT_NO_FATAL_FAILURE(r.send_ok("Go on"));
      ASSERT_TRUE(poll_until([&] { return r.h.api_got("Go on"); }, 120s)) << r.h.host->err();
      ASSERT_TRUE(r.h.wait_run_state(r.host_id, "idle")) << r.h.host->err();
      const Json asked = r.h.api_request_with("Go on");
      const std::vector<std::string> sent =
          c.kept_first ? std::vector<std::string>{"Kept K", "Sent D", "Go on"} : std::vector<std::string>{"Sent D", "Go on"};
      for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(times_asked(asked, sent[i]), 1u) << sent[i] << shown(asked);
        if (i > 0) {
          EXPECT_LT(place_asked(asked, sent[i - 1]), place_asked(asked, sent[i])) << shown(asked);
        }
      }
      places.push_back("user: Go on");
      EXPECT_TRUE(poll_until([&] { return r.places() == places; }, 60s)) << Json(r.places()).dump();
      EXPECT_TRUE(poll_until([&] { return listed(r, "sessions").empty() && listed(r, "sent").empty(); }, 60s))
          << test::read_text(r.h.data / "kept-messages.json");
      ASSERT_NO_FATAL_FAILURE(end_host(r, SIGTERM));
    }
  }
}

// A session this host runs with no record of its own, started through the
// host's own routes as another computer starts one here over SSH: a message
// answered 200 while its turn works, when the host stops (SIGTERM), goes to
// claude once, with the session's next turn after the take-over, in front of
// it; one claude had taken into its turn is not handed again. Before, the
// stop gave a queued one back to screens it never reached, and the model
// never saw it.
TEST(StopKeepsMessages, AMessageToASessionWithNoRecordHereGoesToClaudeWithTheNextTurnOnce) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  struct Case {
    const char* name;
    bool taken;  // claude took it into the turn before the stop
  };
  for (const Case& c : {Case{"queued behind the turn", false}, Case{"taken into the turn", true}}) {
    SCOPED_TRACE(c.name);
    test::TempDir gates;
    const fs::path gate = gates / "gate";
    const Json held = Json{{"text", {"Work"}}, {"hold", true}};
    const Json taking = Json{{"tool", "Bash"},
                             {"input", gated_tool(gate)},
                             {"then", Json{{"tool", "Bash"}, {"input", gated_tool(gate.string() + ".never")}}}};
    Rig r(Json::array({c.taken ? taking : held, Json{{"text", {"Carried on."}}}}));
    r.h.start();
    auto host_call = [&](const std::string& path, const Json& body) {
      Json with = body;
      with["device"] = "laptop-1";
      return r.h.call("POST", path, dump_compact(with));
    };
    auto made = host_call("/api/sessions", Json{{"cwd", r.h.work.string()}, {"prompt", "Start the work"}});
    ASSERT_EQ(made.status, 201) << made.body << r.h.host->err();
    r.host_id = made.body.value("session", "");
    ASSERT_TRUE(r.h.wait_run_state(r.host_id, "busy")) << r.h.host->err();
    const std::string text = "Sent while it works";
    auto sent = host_call("/api/sessions/" + r.host_id + "/messages", Json{{"text", text}});
    ASSERT_EQ(sent.status, 200) << sent.body;
    if (c.taken) {
      ASSERT_TRUE(r.claude_queued(text)) << r.transcript();
      test::write_text(gate, "open");
      ASSERT_TRUE(poll_until([&] { return r.h.api_got(text); }, 120s)) << r.h.host->err();
    }
    ASSERT_NO_FATAL_FAILURE(end_host(r, SIGTERM));

    r.h.start();
    auto taken = host_call("/api/sessions/" + r.host_id + "/takeover", Json::object());
    ASSERT_EQ(taken.status, 200) << taken.body;
    ASSERT_EQ(host_call("/api/sessions/" + r.host_id + "/messages", Json{{"text", "Go on"}}).status, 200);
    ASSERT_TRUE(poll_until([&] { return r.h.api_got("Go on"); }, 120s)) << r.h.host->err();
    ASSERT_TRUE(r.h.wait_run_state(r.host_id, "idle")) << r.h.host->err();
    const Json asked = r.h.api_request_with("Go on");
    EXPECT_EQ(times_asked(asked, text), 1u) << shown(asked);
    EXPECT_LT(place_asked(asked, text), place_asked(asked, "Go on")) << shown(asked);
    EXPECT_TRUE(poll_until([&] { return listed(r, "sessions").empty() && listed(r, "sent").empty(); }, 60s))
        << test::read_text(r.h.data / "kept-messages.json");
    ASSERT_NO_FATAL_FAILURE(end_host(r, SIGTERM));
  }
}

// A message sent to a session at the moment it is deleted takes the
// kept one to go in front of it, and the deletion ends the session's run
// while the message is being saved: the kept message it puts back, its
// session gone, writes nothing, and kept-messages.json holds nothing of the
// session. Before, a message put back once its session was removed was
// written into the file again, for good.
TEST(StopKeepsMessages, AMessagePutBackForADeletedSessionWritesNothing) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  test::TempDir marks;
  const fs::path hold = marks / "hold", disk_log = marks / "disk-log";
  const std::map<std::string, std::string> disk{{"LD_PRELOAD", AX_SLOW_DISK_LIB},
                                                {"SLOW_DISK_MS", "0"},
                                                {"SLOW_DISK_HOLD", hold.string()},
                                                {"SLOW_DISK_LOG", disk_log.string()}};
  Rig r(Json::array({Json{{"text", {"Work"}}, {"hold", true}}}));
  r.h.start(disk);
  ASSERT_NO_FATAL_FAILURE(r.stop_while_it_works(false, [&] { r.send_ok("Kept K"); }));
  ASSERT_EQ(listed(r, "sessions"), (std::vector<std::string>{Json("Kept K").dump()}));
  const std::string transcript = [&] {
    for (const auto& e : fs::recursive_directory_iterator(r.h.dir.path()))
      if (e.path().filename() == r.host_id + ".jsonl") return e.path().string();
    return std::string();
  }();
  ASSERT_FALSE(transcript.empty());

  r.h.start(disk);
  auto driven = r.h.call("POST", "/api/vq/sessions/" + r.id + "/drive", dump_compact(Json{{"device", "laptop-1"}}));
  ASSERT_EQ(driven.status, 200) << driven.body << r.h.host->err();
  // The message's save waits on the disk; the deletion comes meanwhile and
  // gets as far as its own save.
  test::write_text(hold, ".kept-messages.json*\n");
  test::VqAnswer sent, deleted;
  std::thread sending([&] {
    sent = r.h.call("POST", "/api/sessions/" + r.host_id + "/messages",
                    dump_compact(Json{{"text", "Sent D"}, {"device", "laptop-1"}}));
  });
  const bool held = poll_until([&] { return test::read_text(disk_log).find("held .kept-messages") != std::string::npos; }, 60s);
  std::thread deleting([&] { deleted = r.h.call("DELETE", "/api/vq/sessions/" + r.id, "{}"); });
  const bool gone = held && poll_until([&] { return !fs::exists(transcript); }, 60s);
  fs::remove(hold);
  sending.join();
  deleting.join();
  ASSERT_TRUE(held) << r.h.host->err();
  ASSERT_TRUE(gone) << r.h.host->err();
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_NE(sent.status, 200) << sent.body;
  r.h.host->signal(SIGTERM);
  ASSERT_TRUE(r.h.host->wait_exit(120s)) << r.h.host->err();
  const std::string file = test::read_text(r.h.data / "kept-messages.json");
  for (const std::string& text : {r.host_id, std::string("Kept K"), std::string("Sent D")})
    EXPECT_EQ(file.find(text), std::string::npos) << text << ": " << file;
}

}  // namespace
}  // namespace ax
