// Resuming after an update's restart: the remembered list as the stop
// writes it and the start reads it, the message a session gets, and the
// start's resume run against a scripted machine host through the tunnel.
#include "vq/session_resume.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "common/files.hpp"
#include "store/session_rows.hpp"
#include "vq/host_script.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
using test::reply;

// One remembered session holding all eight keys the reader insists on, mid-turn and with no tasks.
// Its host session is "h-1", the one whose message route ResumeRun scripts, so each session built
// here sends to the same route. Tests drop or change a key to get a bad element.
Json working(std::string id) {
  return Json{{"id", std::move(id)}, {"claudeSessionId", "h-1"}, {"title", "T"},   {"midTurn", true},
              {"tasks", Json::array()}, {"permissionMode", "default"}, {"device", ""}, {"deviceName", ""}};
}

TEST(WorkingList, EveryKeyRequiredOneBadElementRefusesTheList) {
  auto ok = read_working_list_json(Json::array({working("a"), working("b")}));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->size(), 2u);
  // A key the reader does not know is let through; only missing, mistyped or doubled ones refuse.
  Json extra = working("c");
  extra["more"] = 1;
  EXPECT_TRUE(read_working_list_json(Json::array({extra})));
  for (const char* key : {"id", "claudeSessionId", "title", "midTurn", "tasks", "permissionMode", "device", "deviceName"}) {
    Json missing = working("d");
    // The sound "a" stands beside the broken element, so a failure shows that the whole list is
    // refused and not merely the bad element dropped.
    missing.erase(key);
    EXPECT_FALSE(read_working_list_json(Json::array({working("a"), missing}))) << key;
  }
  Json wrong = working("e");
  wrong["midTurn"] = "yes";
  EXPECT_FALSE(read_working_list_json(Json::array({wrong})));
  // A lone object is no list, even when it would be a sound element.
  EXPECT_FALSE(read_working_list_json(working("f")));

  // The file: written as it is read back; a key given twice refuses it.
  Remembered r{"2.0.0", 1700000000000, {*read_json_record<Working>(working("g"))}};
  const std::string text = write_remembered_json(r);
  // The first 25 characters pin the layout: version comes first, indented by two spaces, with a
  // line for each key.
  EXPECT_EQ(text.substr(0, 25), "{\n  \"version\": \"2.0.0\",\n ");
  EXPECT_EQ(read_remembered_json(text).value(), r);
  std::string twice = text;
  // Done on the text because a Json object cannot hold one key twice. The 7 characters replaced
  // are the word title with its two quotes.
  twice.replace(twice.find("\"title\""), 7, "\"title\": \"x\", \"title\"");
  EXPECT_FALSE(read_remembered_json(twice));
  EXPECT_FALSE(read_remembered_json(R"({"version":"1","at":1})"));
}

TEST(ResumeMessage, TheSentencesAndTheTaskLines) {
  Working w;
  w.mid_turn = true;
  const std::string tail =
      "Check where you were and continue.\n\n(Pelorcast sent this message itself after the restart; the person didn't "
      "type it.)";
  EXPECT_EQ(resume_message("2.1", w),
            "[Pelorcast] Pelorcast was restarted to install version 2.1 while you were working. Your last turn was "
            "interrupted. " + tail);
  w.mid_turn = false;
  // Ends are trimmed and each run of spaces or newlines becomes one space, giving "npm run build".
  // With mid_turn false the sentence about the interrupted turn is left out, and a single task
  // gets the singular wording.
  w.tasks = {"  npm\n run   build "};
  EXPECT_EQ(resume_message("2.1", w),
            "[Pelorcast] Pelorcast was restarted to install version 2.1 while you were working. This background task "
            "was stopped:\n- npm run build\n" + tail);
  w.tasks.push_back(std::string(300, 'x'));
  const std::string two = resume_message("", w);
  // An empty version is put in as it is, which leaves two spaces in the sentence.
  EXPECT_NE(two.find("version  while"), std::string::npos);
  EXPECT_NE(two.find(" These background tasks were stopped:\n- npm run build\n- " + std::string(200, 'x') + "\nCheck"),
            std::string::npos);
  // U+2003, a space outside ASCII, is folded into a plain one too.
  EXPECT_EQ(resume_task_line("é\u2003é"), "é é");
  // The limit of 200 counts characters, not bytes: 199 letters and one é make 200 characters but
  // 201 bytes in UTF-8. The second é is dropped and the first is not split.
  EXPECT_EQ(resume_task_line(std::string(199, 'a') + "éé"), std::string(199, 'a') + "é");
}

// Runs the start's resume against the scripted host with a fixed clock, and collects the lines it
// reports. The mutex guards those lines, as the run may report from another thread than the
// test's.
struct ResumeRig : test::MachineRig {
  std::vector<std::string> said;
  std::mutex mu;
  std::int64_t now = 1'800'000'000'000;

  // The callbacks hold a pointer to this rig, so it has to outlive the run that uses them.
  ResumeDeps deps() {
    ResumeDeps d;
    d.data_dir = dir.path();
    d.now = [this] { return now; };
    d.say = [this](std::string_view line) {
      std::lock_guard lock(mu);
      said.emplace_back(line);
    };
    d.first_wait = 1ms;
    return d;
  }
  // The time is given by the caller, so a test can place the file anywhere around the rig's fixed
  // now.
  void remember(const Json& sessions, std::int64_t at) {
    test::write_text(dir / "resume.json", dump_pretty(Json{{"version", "3.0.0"}, {"at", at}, {"sessions", sessions}}));
  }
  // One resume run: what it said.
  std::vector<std::string> run() {
    {
      // This lock ends before the run starts: the say callback takes the same mutex, so holding it
      // through the wait would block the first line reported.
      std::lock_guard lock(mu);
      said.clear();
    }
    wait(resume_sessions_after_restart(state, deps()));
    std::lock_guard lock(mu);
    return said;
  }
};

TEST(ResumeRun, RemembersAreCheckedAndEachSessionTakesOneTurn) {
  ResumeRig rig;
  rig.script->set("POST /api/sessions/h-1/messages ", {reply(200, Json{{"session", "h-1"}})});
  const std::string a = rig.session(), c = rig.session();
  // The middle id has no session in the store. It yields a 404 line, and the one after it is still
  // resumed.
  Json first = working(a), gone = working("6f1d0c1e-0000-4000-8000-00000000dead"), third = working(c);
  third["device"] = "phone-1";
  third["deviceName"] = "Phone";
  rig.remember(Json::array({first, gone, third}), rig.now);
  auto said = rig.run();
  EXPECT_FALSE(std::filesystem::exists(rig.dir / "resume.json"));
  ASSERT_EQ(said.size(), 2u) << testing::PrintToString(said);
  EXPECT_EQ(said[0], "after the restart, session 6f1d0c1e-0000-4000-8000-00000000dead did not resume: 404 "
                     R"({"error":"not_found"})");
  EXPECT_EQ(said[1], "resumed 2 sessions the restart for 3.0.0 stopped while they worked");
  auto sent = rig.bodies("POST /api/sessions/h-1/messages ");
  ASSERT_EQ(sent.size(), 2u);
  // An empty device in the list is sent as Pelorcast's own name; a remembered one, as in the third
  // element, is passed on unchanged.
  EXPECT_EQ(sent[0]["device"], "pelorcast");
  EXPECT_EQ(sent[0]["deviceName"], "Pelorcast");
  EXPECT_EQ(sent[1]["device"], "phone-1");
  EXPECT_EQ(sent[1]["text"].get<std::string>().substr(0, 66),
            "[Pelorcast] Pelorcast was restarted to install version 3.0.0 while");
  EXPECT_EQ(get_session(*rig.store, a)->status, "running");
}

TEST(ResumeRun, ARefusedFileResumesNothingAndSaysNothing) {
  struct Case {
    std::string name;
    std::function<void(ResumeRig&, const std::string&)> write;
    // Not what the stop writes: set aside whole, not deleted.
    bool damaged = true;
  };
  // Builds a writer for one altered element, with the file's time shifted from the rig's now by
  // that many milliseconds.
  auto with = [](std::function<void(Json&)> change, std::int64_t shift = 0) {
    return [change, shift](ResumeRig& rig, const std::string& id) {
      Json w = working(id);
      change(w);
      rig.remember(Json::array({w}), rig.now + shift);
    };
  };
  // The two time cases lie one millisecond outside the window, 60'001 ahead and 86'400'001 back.
  // Their files are well formed, so they are deleted without a copy, while the others are set
  // aside.
  const std::vector<Case> cases = {
      {"no permissionMode", with([](Json& w) { w.erase("permissionMode"); })},
      {"no deviceName", with([](Json& w) { w.erase("deviceName"); })},
      {"a key twice",
       [](ResumeRig& rig, const std::string& id) {
         std::string text = dump_compact(Json{{"version", "3"}, {"at", rig.now}, {"sessions", Json::array({working(id)})}});
         text.replace(text.find("\"title\""), 7, "\"title\":\"again\",\"title\"");
         test::write_text(rig.dir / "resume.json", text);
       }},
      {"a minute and a moment ahead", with([](Json&) {}, 60'001), false},
      {"older than a day", with([](Json&) {}, -86'400'001), false},
      {"not JSON", [](ResumeRig& rig, const std::string&) { test::write_text(rig.dir / "resume.json", "{"); }},
      {"cut short",
       [](ResumeRig& rig, const std::string&) { test::write_text(rig.dir / "resume.json", R"({"version":"9.9.9","at":17990)"); }},
  };
  // The copies set aside so far, by name, with what they hold.
  auto aside = [](ResumeRig& rig) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(rig.dir.path()))
      if (e.path().filename().string().starts_with("resume.unreadable-"))
        out[e.path().filename().string()] = test::read_text(e.path());
    return out;
  };
  // One host state for every case: each run takes the file it finds.
  ResumeRig rig;
  const std::string id = rig.session();
  for (const auto& c : cases) {
    c.write(rig, id);
    // Read before the run, which removes the file, to compare with the copy set aside.
    const std::string written = test::read_text(rig.dir / "resume.json");
    const auto before = aside(rig);
    EXPECT_TRUE(rig.run().empty()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(rig.dir / "resume.json")) << c.name;
    EXPECT_EQ(rig.lines("POST /api/sessions/").size(), 0u) << c.name;
    auto after = aside(rig);
    // Copies pile up in the one folder from case to case, so the earlier names are taken out and
    // only this case's copy remains.
    for (const auto& [name, text] : before) after.erase(name);
    if (!c.damaged) {
      EXPECT_TRUE(after.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(after.size(), 1u) << c.name;
    EXPECT_EQ(after.begin()->second, written) << c.name;
  }
  // The edges of the window are taken; no file says nothing.
  for (std::int64_t shift : {std::int64_t{60'000}, std::int64_t{-86'400'000}}) {
    // An empty list within the window still reports its count of 0, which tells a file that was
    // taken from one that was refused.
    rig.remember(Json::array(), rig.now + shift);
    EXPECT_EQ(rig.run(), std::vector<std::string>{"resumed 0 sessions the restart for 3.0.0 stopped while they worked"});
  }
  EXPECT_TRUE(rig.run().empty());
}

// A host stopped before its wait ends resumes nothing. The file it took goes
// back for the next start, unless the stop (for another update) has written
// its own meanwhile: that one is kept, never taken by this start.
TEST(ResumeRun, AStopWithinTheWaitLeavesTheFileForTheNextStart) {
  ResumeRig rig;
  const std::string id = rig.session();
  const auto file = rig.dir / "resume.json";

  rig.remember(Json::array({working(id)}), rig.now);
  const std::string before = test::read_text(file);
  // Requested before the run begins, so the stop is already there when the wait starts.
  rig.state->stop.request_stop();
  EXPECT_TRUE(rig.run().empty());
  EXPECT_EQ(test::read_text(file), before);
  EXPECT_EQ(rig.lines("POST /api/sessions/").size(), 0u);

  // A fresh rig, since the first one's state has already been told to stop.
  ResumeRig second;
  const std::string other = second.session();
  const auto second_file = second.dir / "resume.json";
  second.remember(Json::array({working(other)}), second.now);
  const std::string stop_wrote = R"({"version":"4.0.0","at":1,"sessions":[]})";
  // The stop comes once the start has taken the file, well within the wait.
  std::thread stopper([&] {
    ASSERT_TRUE(test::poll_until([&] { return !std::filesystem::exists(second_file); }, std::chrono::seconds(10)));
    // Written before the stop is requested; the other way round, the start could put its own file
    // back before this one exists.
    test::write_text(second_file, stop_wrote);
    second.state->stop.request_stop();
  });
  ResumeDeps deps = second.deps();
  // Longer than the rig's 1ms, so the other thread has time to see the file gone, write its own
  // and request the stop.
  deps.first_wait = std::chrono::seconds(3);
  second.wait(resume_sessions_after_restart(second.state, deps));
  stopper.join();
  EXPECT_EQ(test::read_text(second_file), stop_wrote);
  EXPECT_TRUE(second.said.empty());
  EXPECT_EQ(second.lines("POST /api/sessions/").size(), 0u);
}

}  // namespace
}  // namespace ax
