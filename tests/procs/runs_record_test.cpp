/*
 * Checks the record of running processes, both as text and as a file kept up to date. The record
 * is shared by the whole process: install_runs_record starts it, later calls change it in memory,
 * and remove_runs_record ends it, so each test that installs one also removes it. Writing happens
 * in the background, so the file is read only after wait_runs_record_written.
 */
#include "procs/runs_record.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

TEST(RunsFileFormat, RoundTripAndRules) {
  // Values go in as pid, pgid, start, session. An empty session is left out of the text, and
  // reading that text back must give an equal record.
  RunsFile f{{10, 10, 99, std::nullopt}, {{11, 11, 100, std::nullopt}, {12, 12, 101, "abc"}}};
  std::string text = render_runs_file(f);
  EXPECT_EQ(text,
            R"({"host":{"pid":10,"pgid":10,"start":99},"runs":[{"pid":11,"pgid":11,"start":100},)"
            R"({"pid":12,"pgid":12,"start":101,"session":"abc"}]})");
  EXPECT_EQ(parse_runs_file(text), f);

  struct Case {
    const char* text;
    bool ok;
  };
  // Key order is free, unknown keys are ignored and a null session counts as none. Missing or
  // repeated keys, text after the object and numbers outside their type refuse the whole file:
  // 3000000000 is over the 2147483647 a 32-bit pid can hold.
  const Case cases[] = {
      {R"({"runs":[],"host":{"start":1,"pgid":2,"pid":3},"extra":true})", true},
      {R"({"host":{"pid":3,"pgid":2,"start":1},"runs":[{"pid":4,"pgid":4,"start":5,"session":null}]} )", true},
      {R"({"host":{"pid":3,"pgid":2,"start":1},"runs":[{"pid":4,"pgid":4}]})", false},
      {R"({"host":{"pid":3,"pgid":2,"start":1}})", false},
      {R"({"host":{"pid":3,"pgid":2,"start":-1},"runs":[]})", false},
      {R"({"host":{"pid":3000000000,"pgid":2,"start":1},"runs":[]})", false},
      {R"({"host":{"pid":3,"pgid":2,"start":1},"runs":[{"pid":4,"pgid":4,"start":5,"session":7}]})", false},
      {R"({"host":{"pid":3,"pgid":2,"start":1},"runs":[]} x)", false},
      {R"([1])", false},
      {"", false},
      // A record may come as the list of its values; too few refuse it.
      {R"({"host":[3,-2,1],"runs":[[4,4,5,"abc"],[6,6,7,null]]})", true},
      {R"({"host":[3,2],"runs":[]})", false},
      {R"({"host":[3,2,1,"s",5],"runs":[]})", false},
      {R"({"host":{"pid":3,"pid":4,"pgid":2,"start":1},"runs":[]})", false},
      {R"({"host":{"pid":3.5,"pgid":2,"start":1},"runs":[]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_runs_file(c.text).has_value(), c.ok) << c.text;
}

// The start time follows from the pid, so proc(12) gives start 84 on every call and counts as the
// same process.
ProcessEntry proc(std::int32_t pid) { return ProcessEntry{static_cast<std::uint64_t>(pid) * 7, pid, 1, pid}; }

RunsFile on_disk(const std::filesystem::path& p) {
  wait_runs_record_written();
  auto f = parse_runs_file(test::read_text(p));
  EXPECT_TRUE(f) << p;
  return f.value_or(RunsFile{});
}

TEST(RunsRecord, Lifecycle) {
  test::TempDir t;
  auto path = runs_file_path(t.path(), 10);
  EXPECT_EQ(path, t.path() / "runs" / "10.json");
  std::filesystem::create_directories(path.parent_path());

  add_run(proc(11), std::nullopt);  // absent: nothing happens
  wait_runs_record_written();
  EXPECT_FALSE(current_runs_file());
  EXPECT_FALSE(std::filesystem::exists(path));

  install_runs_record(path, RunsFile{run_rec_of(proc(10)), {}});
  add_run(proc(11), std::nullopt);
  add_run(proc(12), "s-12");
  EXPECT_EQ(on_disk(path).runs.size(), 2u);
  EXPECT_EQ(test::file_mode(path), 0600u);

  // Changes that come while a write is under way all reach the file.
  for (int pid = 100; pid < 140; ++pid) add_run(proc(pid), std::nullopt);
  // Forty added and the same forty dropped leaves just 11 and 12.
  for (int pid = 100; pid < 140; ++pid) drop_runs_of_process(pid);
  EXPECT_EQ(on_disk(path).runs.size(), 2u);

  drop_runs_of_process(11);
  auto f = on_disk(path);
  ASSERT_EQ(f.runs.size(), 1u);
  EXPECT_EQ(f.runs[0], run_rec_of(proc(12), "s-12"));
  EXPECT_FALSE(f.host.session);

  add_run(proc(12), std::nullopt);  // replaces, never doubles
  set_run_session(12, "new");
  f = on_disk(path);
  ASSERT_EQ(f.runs.size(), 1u);
  EXPECT_EQ(f.runs[0].session, "new");

  // A late removal of an ended process leaves a newer one with its pid.
  ProcessEntry older = proc(12);
  // Same pid, but start 83 against the recorded 84, so drop_run must not match it.
  older.start_time -= 1;
  drop_run(older);
  EXPECT_EQ(on_disk(path).runs.size(), 1u);

  // After the freeze, changes reach the record in memory but no longer the file.
  freeze_runs_record();
  drop_runs_of_process(12);
  EXPECT_TRUE(current_runs_file()->runs.empty());
  EXPECT_EQ(on_disk(path).runs.size(), 1u);  // the file still names it

  remove_runs_record();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(current_runs_file());
}

// The runs folder is never made here, so the write can't succeed; the run must still be held in
// memory.
TEST(RunsRecord, FolderGoneIsNotRecreated) {
  test::TempDir t;
  auto path = runs_file_path(t.path(), 20);
  install_runs_record(path, RunsFile{run_rec_of(proc(20)), {}});
  add_run(proc(21), std::nullopt);
  wait_runs_record_written();
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
  EXPECT_EQ(current_runs_file()->runs.size(), 1u);
  remove_runs_record();  // nothing to delete, nothing said
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
}

}  // namespace
}  // namespace ax
