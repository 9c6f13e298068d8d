// The stop and the next start of the built host with a session of this
// computer mid-turn in the real `claude`: while the desktop app reports an
// update being installed the session is remembered and resumed by the next
// start; a plain quit leaves it a note instead.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "common/time_text.hpp"
#include "store/session_entries.hpp"
#include "vq/claude_host.hpp"
#include "vq/working_sessions.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::poll_until;

// The first turn stays under way; later ones finish.
Json held_script() {
  return Json{{"turns", Json::array({Json{{"text", {"Work"}}, {"hold", true}}, Json{{"text", {"Carried on."}}}})},
              {"plain", Json::array({Json{{"reply", "Title"}}})}};
}

// A session started from "laptop-1", its turn under way in claude.
std::pair<std::string, std::string> busy_session(test::ClaudeHost& h) {
  auto made = h.call("POST", "/api/vq/sessions",
                     dump_compact(Json{{"folder", h.work.string()}, {"text", "Start the work"},
                                       {"device", "laptop-1"}, {"deviceName", "Laptop"}}));
  EXPECT_EQ(made.status, 201) << made.body << h.host->err();
  const std::string id = made.body["session"].value("id", "");
  auto s = h.row(id);
  const std::string host_id = s && s->claude_session_id ? *s->claude_session_id : "";
  EXPECT_TRUE(h.wait_run_state(host_id, "busy")) << h.host->err();
  EXPECT_TRUE(poll_until([&] { return h.api_got("Start the work"); }, 120s));
  return {id, host_id};
}

TEST(ResumeOnTheHost, AStopForAnUpdateRemembersTheSessionAndTheNextStartResumesIt) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  test::ClaudeHost h(held_script());
  h.start({{"PELORCAST_SHELL", "1"}, {"PELORCAST_EXIT_WITH_STDIN", "1"}});
  auto [id, host_id] = busy_session(h);

  // The desktop app says it is installing, then closes the host's input.
  h.host->write_stdin(R"(VQ_SHELL {"op":"update","update":{"state":"installing","version":"9.9.9"}})" "\n");
  ASSERT_TRUE(poll_until([&] { return h.call("GET", "/api/app/update").body.value("state", "") == "installing"; }, 60s));
  h.host->close_stdin();
  ASSERT_TRUE(h.host->wait_exit(120s)) << h.host->err();
  EXPECT_NE(h.host->err().find("Install and restart: 1 working session remembered, resumed after the restart"),
            std::string::npos)
      << h.host->err();
  const fs::path file = h.data / "resume.json";
  ASSERT_TRUE(fs::exists(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Json remembered = *parse_lenient(test::read_text(file));
  EXPECT_EQ(remembered["version"], "9.9.9");
  ASSERT_EQ(remembered["sessions"].size(), 1u) << remembered;
  const Json& w = remembered["sessions"][0];
  EXPECT_EQ(w["id"], id);
  EXPECT_EQ(w["claudeSessionId"], host_id);
  EXPECT_EQ(w["midTurn"], true);
  EXPECT_EQ(w["tasks"], Json::array());
  EXPECT_EQ(w["device"], "laptop-1");

  // The next start takes the file and the session carries on in claude.
  h.start();
  EXPECT_TRUE(poll_until([&] { return h.host->err().find("resumed 1 session the restart for 9.9.9") != std::string::npos; },
                         120s))
      << h.host->err();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(poll_until([&] { return h.api_got("Pelorcast was restarted to install version 9.9.9"); }, 120s));
  EXPECT_EQ(h.host->err().find("did not resume"), std::string::npos) << h.host->err();
}

// A resume.json an earlier update's stop left, which did not read at the
// start (the slow-disk stand-in fails it): the next update's stop leaves it
// as it is and keeps its own working session in resume.kept.json, where it
// wrote that over it; the start after, which reads both, takes both and
// resumes the sessions of each.
TEST(ResumeOnTheHost, AResumeFileThatDidNotReadIsLeftForTheNextStart) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  test::ClaudeHost h(held_script());
  test::TempDir disk;
  const fs::path failing = disk / "failing-reads";
  test::write_text(failing, "resume.json\n");
  const fs::path file = h.data / "resume.json";
  const fs::path kept = h.data / "resume.kept.json";
  const std::string earlier =
      write_remembered_json(Remembered{"9.9.8", now_ms(), {Working{"s-gone", "c-gone", "Gone", true, {}, "default"}}});
  test::put_text(file, earlier);
  h.start({{"PELORCAST_SHELL", "1"},
           {"PELORCAST_EXIT_WITH_STDIN", "1"},
           {"LD_PRELOAD", AX_SLOW_DISK_LIB},
           {"SLOW_DISK_MS", "0"},
           {"DISK_FAIL_READS", failing.string()}});
  auto [id, host_id] = busy_session(h);
  h.host->write_stdin(R"(VQ_SHELL {"op":"update","update":{"state":"installing","version":"9.9.9"}})" "\n");
  ASSERT_TRUE(
      poll_until([&] { return h.call("GET", "/api/app/update").body.value("state", "") == "installing"; }, 60s));
  h.host->close_stdin();
  ASSERT_TRUE(h.host->wait_exit(120s)) << h.host->err();
  EXPECT_EQ(test::read_text(file), earlier);
  auto own = read_remembered_json(test::read_text(kept));
  ASSERT_TRUE(own) << own.error().message << h.host->err();
  EXPECT_EQ(own->version, "9.9.9");
  ASSERT_EQ(own->sessions.size(), 1u);
  EXPECT_EQ(own->sessions[0].id, id);

  test::write_text(failing, "");
  h.start();
  auto said = [&](const std::string& line) {
    return poll_until([&] { return h.host->err().find(line) != std::string::npos; }, 120s);
  };
  EXPECT_TRUE(said("resumed 1 session the restart for 9.9.9")) << h.host->err();
  EXPECT_TRUE(said("resumed 0 sessions the restart for 9.9.8")) << h.host->err();
  EXPECT_NE(h.host->err().find("after the restart, session s-gone did not resume: 404"), std::string::npos)
      << h.host->err();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(poll_until([&] { return h.api_got("Pelorcast was restarted to install version 9.9.9"); }, 120s));
}

// A remembered file cut short (a disk that filled as the stop wrote it,
// say) is kept aside under the data folder's rule for damaged files and
// named in the log, whichever of the two it is; the one beside it that
// reads is resumed as ever.
TEST(ResumeOnTheHost, ADamagedResumeFileIsKeptAsideAndNamed) {
  const std::string cut = R"({"version":"9.9.9","at":17990)";
  for (const char* name : {"resume.json", "resume.kept.json"}) {
    SCOPED_TRACE(name);
    test::VqHost h;
    std::filesystem::create_directories(h.data);
    test::put_text(h.data / name, cut);
    const std::string stem = fs::path(name).stem().string();
    h.start();
    // The copy set aside, once the log names it.
    const std::string said = stem + ".json could not be read: kept as " + stem + ".unreadable-";
    ASSERT_TRUE(poll_until([&] { return h.host->err().find(said) != std::string::npos; }, 60s)) << h.host->err();
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(h.data))
      if (e.path().filename().string().starts_with(stem + ".unreadable-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u) << h.host->err();
    EXPECT_EQ(aside[0].extension(), ".json");
    EXPECT_EQ(test::read_text(aside[0]), cut);
    EXPECT_NE(h.host->err().find(aside[0].filename().string()), std::string::npos) << h.host->err();
    EXPECT_FALSE(fs::exists(h.data / name));
  }
}

TEST(ResumeOnTheHost, APlainQuitLeavesTheNoteAndNoFile) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  test::ClaudeHost h(held_script());
  h.start();
  auto [id, host_id] = busy_session(h);
  h.host->signal(SIGTERM);
  ASSERT_TRUE(h.host->wait_exit(120s)) << h.host->err();
  EXPECT_FALSE(fs::exists(h.data / "resume.json"));
  EXPECT_EQ(h.host->err().find("Install and restart"), std::string::npos);
  std::vector<std::string> notes;
  for (const Json& e : load_last_session_entries(*h.store(), id, 100))
    if (e.value("kind", "") == "note") notes.push_back(e["content"].value("text", ""));
  EXPECT_EQ(notes, std::vector<std::string>{
                       "Pelorcast quit while this session was working: its turn was interrupted. Send a message to carry on."});
  // Nothing to resume at the next start.
  h.start();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(h.host->err().find("resumed"), std::string::npos) << h.host->err();
}

// A quit a moment after a prompt, before the session's stream brought the
// prompt's entry from claude's transcript: the stop writes it before its
// note, and nothing of that turn comes back below the note later, once a
// screen follows the session again.
TEST(ResumeOnTheHost, AQuitJustAfterAPromptKeepsThePromptAboveTheNote) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  test::ClaudeHost h(Json{{"turns", Json::array({Json{{"text", {"Ready."}}}, Json{{"text", {"Work"}}, {"hold", true}},
                                                 Json{{"text", {"Carried on."}}}})},
                          {"plain", Json::array({Json{{"reply", "Title"}}})}});
  h.start();
  auto [id, host_id] = h.start_session("First words", "laptop-1");
  ASSERT_TRUE(h.wait_run_state(host_id, "idle")) << h.host->err();
  auto sent = h.call("POST", "/api/vq/sessions/" + id + "/messages",
                     dump_compact(Json{{"text", "The second prompt"}, {"device", "laptop-1"}}));
  ASSERT_EQ(sent.status, 200) << sent.body;
  // claude has taken the prompt (its transcript holds it) and is asking the model.
  ASSERT_TRUE(poll_until([&] { return h.api_got("The second prompt"); }, 120s));
  h.host->signal(SIGTERM);
  ASSERT_TRUE(h.host->wait_exit(120s)) << h.host->err();

  const std::string note = "Pelorcast quit while this session was working: its turn was interrupted. Send a message to "
                           "carry on.";
  // Where the prompt's entries and the notes are in the history, in order.
  auto places = [&] {
    std::vector<std::string> out;
    for (const Json& e : load_last_session_entries(*h.store(), id, 200)) {
      const std::string text = e["content"].dump();
      if (e.value("kind", "") == "note") out.push_back("note: " + e["content"].value("text", ""));
      else if (text.find("The second prompt") != std::string::npos) out.push_back(e.value("kind", "") + ": prompt");
      else if (text.find("Carried on.") != std::string::npos) out.push_back(e.value("kind", "") + ": carried on");
    }
    return out;
  };
  EXPECT_EQ(places(), (std::vector<std::string>{"user: prompt", "note: " + note})) << h.host->err();
  EXPECT_EQ(h.row(id)->status, "idle");

  // The next start, a screen that follows the session, and a turn after
  // the quit: the history the session's stream brings again adds nothing
  // of the cut turn.
  h.start();
  test::ScreenSocket screen(h.host->port(), h.token, "/ws/vq/sessions/" + id);
  auto again = h.call("POST", "/api/vq/sessions/" + id + "/messages",
                      dump_compact(Json{{"text", "Go on"}, {"device", "laptop-1"}}));
  ASSERT_EQ(again.status, 200) << again.body << h.host->err();
  ASSERT_TRUE(poll_until([&] { return h.row(id)->preview == "Carried on."; }, 120s)) << h.row(id)->preview;
  EXPECT_EQ(places(), (std::vector<std::string>{"user: prompt", "note: " + note, "assistant: carried on"}));
  // The model's words are the model's: what claude puts in place of an
  // answer to the cut turn is no entry of the model's.
  std::vector<std::string> answers;
  for (const Json& e : load_last_session_entries(*h.store(), id, 200))
    if (e.value("kind", "") == "assistant") answers.push_back(e["content"].dump());
  ASSERT_EQ(answers.size(), 2u) << dump_compact(Json(answers));
  EXPECT_NE(answers[0].find("Ready."), std::string::npos) << answers[0];
  EXPECT_NE(answers[1].find("Carried on."), std::string::npos) << answers[1];
}

}  // namespace
}  // namespace ax
