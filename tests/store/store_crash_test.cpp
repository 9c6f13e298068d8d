// A writer killed with SIGKILL in the middle of a burst leaves a database
// that opens, passes SQLite's integrity check and holds every write the
// writer saw return.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "store_test_util.hpp"

namespace ax {
namespace {

// The child reports its writes as tagged lines on stdout, and the test compares those lines with
// what the reopened database holds.
TEST(StoreCrash, KilledWriterLosesNoCommittedRow) {
  test::TempDir dir;
  SpawnSpec spec;
  spec.program = AX_CRASH_WRITER;
  spec.args = {dir.path().string()};
  // This test reads only stdout. A stderr pipe that nobody empties could fill up and block the
  // child.
  spec.pipe_stderr = false;
  auto child = spawn_child(spec);
  ASSERT_TRUE(child) << child.error().message;

  std::string seen;
  // Counts newlines, so a line that has only partly arrived does not count yet.
  auto complete_lines = [&] { return std::count(seen.begin(), seen.end(), '\n'); };
  char buf[4096];
  bool killed = false;
  for (;;) {
    ssize_t n = ::read(child->stdout_fd, buf, sizeof buf);
    // Zero means the pipe has ended, which happens once the killed writer's end is closed. A read
    // error also stops the loop.
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
    if (!killed && complete_lines() >= 400) {
      ::kill(child->pid, SIGKILL);
      killed = true;  // keep reading what it wrote before it died
    }
  }
  ::close(child->stdout_fd);
  int status = 0;
  ::waitpid(child->pid, &status, 0);
  // If the writer finished before 400 lines, no crash took place and the checks below would prove
  // nothing.
  ASSERT_TRUE(killed) << "the writer ended on its own: " << seen;
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  std::set<std::string> entries, sessions, keys;
  // The kill may cut the last line short, so everything after the final newline is dropped: "e
  // a\ne b" becomes "e a\n". With no newline at all, npos + 1 wraps to 0 and the text is empty.
  std::istringstream lines(seen.substr(0, seen.rfind('\n') + 1));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("e ")) entries.insert(line.substr(2));
    if (line.starts_with("s ")) sessions.insert(line.substr(2));
    if (line.starts_with("k ")) keys.insert(line.substr(2));
  }
  // Keeps the loops below from passing merely because there were few entries to check.
  ASSERT_GE(entries.size(), 100u);

  auto store = open_session_store(dir.path(), "crash-dev");
  ASSERT_TRUE(store) << store.error().message;
  {
    auto c = (*store)->lock_db();
    Statement check = c.db.prepare("PRAGMA integrity_check");
    ASSERT_EQ(check.step(), Statement::Step::row);
    EXPECT_EQ(check.column_text(0), "ok");
  }
  std::set<std::string> stored;
  std::int64_t last_seq = 0;
  {
    auto c = (*store)->lock_db();
    Statement s = c.db.prepare("SELECT uuid, seq FROM entries WHERE session_id = 'crash' ORDER BY seq");
    while (s.step() == Statement::Step::row) {
      stored.insert(*s.column_text(0));
      // The rows come sorted by seq, so a strict comparison catches duplicates. Starting from 0
      // also requires the first seq to be at least 1.
      EXPECT_GT(*s.column_i64(1), last_seq);
      last_seq = *s.column_i64(1);
    }
  }
  // Checked in one direction only: a row may be committed just before the kill and never be
  // reported, so extra stored rows are allowed.
  for (const auto& uuid : entries) EXPECT_TRUE(stored.contains(uuid)) << uuid;
  for (const auto& id : sessions) EXPECT_TRUE(get_session(**store, id)) << id;
  for (const auto& key : keys) EXPECT_EQ(get_store_kv(**store, key), "v") << key;
  // The store goes on working where the writer stopped.
  auto more = append_session_entry(**store, "crash", {{{"uuid", "after"}}}, true);
  EXPECT_EQ(more.size(), 1u);
}

}  // namespace
}  // namespace ax
