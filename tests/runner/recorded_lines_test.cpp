// Recorded `claude` output through the run's stream handler, line by line:
// the run events each line makes, what the folder's tracker hears, what the
// host writes back to `claude`, and the run's snapshot at the end, against
// the outcome kept beside each recording.
//
// The recordings in recorded_lines/ are the real `claude` against the
// stand-in Messages API (an edit and a background shell over three turns, a
// permission prompt given up by an interrupt, a refused key retried once),
// and one file of lines written by hand in the same shape for the kinds and
// oddities those runs do not show. AX_RECORD_OUTCOMES=1 writes the
// outcome files anew instead of comparing (after a deliberate change).
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "claude_stream/file_tracking.hpp"
#include "common/env.hpp"
#include "runner/stream_events.hpp"
#include "runner_fixture.hpp"

namespace ax {
namespace {

std::filesystem::path recordings_dir() { return test::source_dir() / "tests" / "runner" / "recorded_lines"; }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Times the host stamps (task starts and ends, a duration it measures
// itself) differ from run to run.
void blank_times(Json& value) {
  if (value.is_array()) {
    for (auto& e : value) blank_times(e);
  } else if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if ((key == "startedAt" || key == "endedAt" || key == "durationMs" || key == "at") && member.is_number())
        member = "<time>";
      else
        blank_times(member);
    }
  }
}

std::string compact(Json value) {
  blank_times(value);
  return dump_compact(value);
}

// What the run makes of the recording, as text.
std::string play(const std::string& recording) {
  auto sink = std::make_shared<RecordingTouchSink>();
  SessionRunConfig cfg;
  cfg.file_tracker = sink;
  test::QueueRun q(std::move(cfg), kRunIdle);
  std::ostringstream out;
  std::size_t seen_events = 0, seen_edits = 0, seen_shells = 0;
  int seen_snapshots = 0, seen_edit_calls = 0;
  std::istringstream lines(recording);
  std::string line;
  for (int n = 1; std::getline(lines, line); ++n) {
    {
      // When a task list goes out is not what this table is about: every
      // change publishes at once.
      std::lock_guard lock(q.run->mutex);
      q.run->state.tasks.changed_at = 0;
    }
    PendingEditCopies later;
    handle_claude_stream_event(q.run, line, &later);
    make_edit_copies(*q.run, later);
    out << "line " << n << "\n";
    auto events = q.log.events();
    for (; seen_events < events.size(); ++seen_events) out << "  event " << compact(events[seen_events]) << "\n";
    for (int s = sink->snapshots(); seen_snapshots < s; ++seen_snapshots) out << "  folder snapshot\n";
    auto edits = sink->edits();
    for (; seen_edits < edits.size(); ++seen_edits)
      out << "  edit " << edits[seen_edits].id << " " << edits[seen_edits].tool << " "
          << compact(edits[seen_edits].input) << "\n";
    if (int calls = sink->edit_calls(); calls != seen_edit_calls) {
      out << "  edit calls " << calls - seen_edit_calls << "\n";
      seen_edit_calls = calls;
    }
    auto shells = sink->shell_checks();
    for (; seen_shells < shells.size(); ++seen_shells) out << "  shells " << compact(Json(shells[seen_shells])) << "\n";
  }
  for (const auto& written : q.written()) out << "written " << compact(written) << "\n";
  out << "snapshot " << compact(snapshot_run(*q.run)) << "\n";
  {
    std::lock_guard lock(q.run->mutex);
    out << "claude tasks " << compact(q.run->state.claude_tasks) << "\n";
    out << "session " << q.run->state.claude_session_id.value_or("none") << "\n";
  }
  return out.str();
}

class RecordedLines : public ::testing::TestWithParam<std::string> {};

TEST_P(RecordedLines, MakeTheSameRunEvents) {
  auto dir = recordings_dir();
  std::string got = play(read_file(dir / (GetParam() + ".jsonl")));
  auto expected_path = dir / (GetParam() + ".outcome");
  if (env_flag("AX_RECORD_OUTCOMES")) {
    std::ofstream(expected_path, std::ios::binary) << got;
    GTEST_SKIP() << "wrote " << expected_path;
  }
  ASSERT_TRUE(std::filesystem::exists(expected_path)) << expected_path;
  EXPECT_EQ(got, read_file(expected_path));
}

INSTANTIATE_TEST_SUITE_P(Recordings, RecordedLines,
                         ::testing::Values("edit_and_background_task", "prompt_then_interrupt", "refused_key",
                                           "hand_written"));

}  // namespace
}  // namespace ax
