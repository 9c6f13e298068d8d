#include "service/service_diagnosis.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

using Lines = std::vector<std::string>;

TEST(DiagnoseSystemd, Loaded) {
  PropertyMap active = {{"LoadState", "loaded"}, {"ActiveState", "active"}};
  auto d = diagnose_systemd(active, "a\nb", "b\nc", {"log"});
  EXPECT_FALSE(d.summary);
  EXPECT_EQ(d.lines, (Lines{"a", "b", "c"}));

  PropertyMap failed = {{"LoadState", "loaded"}, {"ActiveState", "failed"}, {"Result", "exit-code"}, {"ExecMainStatus", "2"}};
  EXPECT_EQ(diagnose_systemd(failed, "", "", {}).summary, "It ended: exit-code (exit status 2).");
  failed["ExecMainStatus"] = "0";
  EXPECT_EQ(diagnose_systemd(failed, "", "", {}).summary, "It ended: exit-code.");
  auto phrase = diagnose_systemd(failed, "", "x\nMain process exited, code=1\nMain process exited, code=2\nlater", {});
  EXPECT_EQ(phrase.summary, "Main process exited, code=2");

  PropertyMap dead = {{"LoadState", "loaded"}, {"ActiveState", "inactive"}, {"SubState", "dead"}, {"Result", "success"}};
  auto withlog = diagnose_systemd(dead, "", "", {"TypeError: boom", "later line"});
  EXPECT_EQ(withlog.summary, "It is inactive / dead \u2014 its log: TypeError: boom");
  EXPECT_EQ(withlog.lines, (Lines{"host.log: TypeError: boom", "host.log: later line"}));
}

TEST(DiagnoseSystemd, NotLoaded) {
  auto complaint = diagnose_systemd({{"LoadState", "bad-setting"}},
                                    "/home/u/.config/systemd/user/ax-host.service:7: Unknown section 'X'", "", {"log"});
  EXPECT_EQ(complaint.summary, "ax-host.service:7: Unknown section 'X'");
  EXPECT_EQ(complaint.lines.back(), "host.log: log");
  EXPECT_EQ(diagnose_systemd({{"LoadState", "not-found"}, {"LoadError", "org.x \"Unit ax-host.service not found.\""}}, "", "", {})
                .summary,
            "Unit ax-host.service not found.");
  EXPECT_EQ(diagnose_systemd({{"LoadState", "masked"}, {"LoadError", ""}}, "", "", {}).summary, "The unit is masked.");
  EXPECT_FALSE(diagnose_systemd({}, "", "", {}).summary);
  EXPECT_EQ(diagnose_systemd({}, "one\ntwo", "", {}).summary, "two");
  EXPECT_EQ(diagnose_systemd({}, "", "ax-host.service: Service has more than one ExecStart=. Refusing.", {}).summary,
            "ax-host.service: Service has more than one ExecStart=. Refusing.");

  std::string many;
  for (int i = 0; i < 25; ++i) many += "line " + std::to_string(i) + "\n";
  auto cut = diagnose_systemd({}, many, "line 3\n", {});
  EXPECT_EQ(cut.lines.size(), 20u);
  EXPECT_EQ(cut.lines.front(), "line 5");
}

TEST(DiagnoseLaunchd, Cases) {
  auto none = diagnose_launchd(true, "", {"l1"});
  EXPECT_EQ(none.summary, "launchd doesn't have it loaded.");
  EXPECT_EQ(none.lines, (Lines{"host.log: l1"}));
  EXPECT_EQ(diagnose_launchd(true, "\nCould not find service\n", {}).summary,
            "launchd doesn't have it loaded (Could not find service).");
  std::string waiting = "gui/501/x = {\n\tstate = waiting\n\tlast exit code = (never exited)\n\tprogram = /p\n}";
  auto w = diagnose_launchd(false, waiting, {});
  EXPECT_EQ(w.summary, "It is waiting.");
  EXPECT_EQ(w.lines, (Lines{"state = waiting", "last exit code = (never exited)", "program = /p"}));
  EXPECT_EQ(diagnose_launchd(false, "state = waiting\nlast exit code = 78\n", {}).summary, "It exited (last exit code = 78).");
  EXPECT_EQ(diagnose_launchd(false, "state = waiting\nlast exit code = 0\nlast terminating signal = Killed: 9\n", {}).summary,
            "It was stopped (Killed: 9).");
  EXPECT_FALSE(diagnose_launchd(false, "state = running\npid = 42\n", {}).summary);
  EXPECT_EQ(diagnose_launchd(false, "state = waiting\n", {"no dot here"}).summary, "It is waiting \u2014 its log: no dot here");
}

TEST(DiagnoseTask, Cases) {
  EXPECT_EQ(diagnose_task(false, "Status: Ready\nLast Result: 0x1\n", {}).summary, "The task ended (Last Result: 0x1).");
  for (const char* ok : {"267011", "0", "0x0", "0X41303"})
    EXPECT_EQ(diagnose_task(false, std::string("Status: Ready\nLast Result: ") + ok + "\n", {}).summary, "The task is Ready.");
  auto running = diagnose_task(false, "Status:   Running\r\nLast Result:   267009\r\nLast Run Time: now\r\n", {});
  EXPECT_FALSE(running.summary);
  EXPECT_EQ(running.lines, (Lines{"Status: Running", "Last Result: 267009", "Last Run Time: now"}));
  EXPECT_EQ(diagnose_task(true, "ERROR: The system cannot find the file specified.\n", {}).summary,
            "Task Scheduler doesn't have it (ERROR: The system cannot find the file specified.).");
}

TEST(Diagnosis, Helpers) {
  EXPECT_EQ(last_error_line({"a", "(TypeError: x", "b"}), "(TypeError: x");
  EXPECT_EQ(last_error_line({"a", "Error [ERR_X]: y", "b"}), "Error [ERR_X]: y");
  EXPECT_EQ(last_error_line({"a", "b"}), "b");
  EXPECT_FALSE(last_error_line({}));
  EXPECT_EQ(first_text_line("\n  \r\n  hello \nx"), "hello");
  EXPECT_EQ(launchctl_field("  state = running  \n", "state"), "running");
  EXPECT_EQ(task_field("last result:   5\n", "Last Result"), "5");
  EXPECT_FALSE(launchctl_field("x", "a.b"));
}

}  // namespace
}  // namespace ax
