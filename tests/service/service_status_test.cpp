/*
 * Checks how the state of a background service is read and reported, from systemd, launchd and
 * scheduled-task output to the finished text or JSON report. The parser and report cases feed
 * literal values in, so they need no service manager, while the command, runtime-file and listener
 * cases use real child processes, a temporary directory and a real socket. Two tests set
 * PELORCAST_DATA_DIR for the whole process and unset it at the end, so they must not overlap with
 * other code that reads it.
 */
#include "service/service_status.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/command.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

TEST(ServiceStatus, PropertyLines) {
  // Values lose the carriage return and outer spaces, and keys with an underscore or a digit are
  // dropped. MainPID comes twice: the earlier 0 does not stick, and "+42" is read as 42.
  auto p = parse_property_lines("LoadState=loaded\r\nActiveState= active \nMain_PID=3\nX1=2\nMainPID=0\nMainPID=+42\n");
  EXPECT_EQ(p.at("LoadState"), "loaded");
  EXPECT_EQ(p.at("ActiveState"), "active");
  EXPECT_FALSE(p.count("Main_PID"));
  EXPECT_FALSE(p.count("X1"));
  EXPECT_EQ(systemd_main_pid(p), 42);
  EXPECT_FALSE(systemd_main_pid({{"MainPID", "0"}}));
  EXPECT_FALSE(systemd_main_pid({{"MainPID", "x"}}));
  EXPECT_EQ(systemd_state_text({{"ActiveState", "failed"}, {"SubState", "auto-restart"}}), "failed / auto-restart");
  EXPECT_EQ(systemd_state_text({{"SubState", "dead"}}), "dead");
  EXPECT_EQ(systemd_state_text({}), "");
}

TEST(ServiceStatus, LaunchdAndTaskOutputs) {
  CommandOutcome running{"gui/501/x = {\n\tstate = running\n\tpid = 812\n}", 0, false};
  EXPECT_TRUE(launchd_is_running(running));
  EXPECT_EQ(launchd_pid(running), 812);
  // The text still says running, but the exit status 1 outweighs it.
  CommandOutcome failed{"state = running\npid = 0", 1, false};
  EXPECT_FALSE(launchd_is_running(failed));
  EXPECT_FALSE(launchd_pid(failed));
  // The state has to match as a whole word, so a mere prefix is not enough.
  EXPECT_FALSE(launchd_is_running({"state = runningish", 0, false}));
  EXPECT_TRUE(task_is_running({"status:   running\r\n", 0, false}));
  EXPECT_FALSE(task_is_running({"Status: Ready", 0, false}));
}

TEST(ServiceStatus, RunServiceCommand) {
  auto missing = test::run_task(run_service_command("no-such-manager-x", {}, 1000));
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.missing);
  EXPECT_EQ(missing.output, "");
  // Same status and similar words as a missing program, yet `missing` stays false: the flag must
  // not be guessed from the output text.
  auto said = test::run_task(run_service_command("sh", arg_list("-c", "echo not found; exit 1"), 1000));
  EXPECT_EQ(said.status, 1);
  EXPECT_FALSE(said.missing);
  // A process killed by a signal has no exit code of its own and is reported as 1. Output written
  // before that is kept, with stderr joined to stdout.
  auto sig = test::run_task(run_service_command("sh", arg_list("-c", "echo out; echo err >&2; kill -9 $$"), 1000));
  EXPECT_EQ(sig.status, 1);
  EXPECT_EQ(sig.output, "out\nerr\n");
  // The limit of 100 runs out long before the five-second sleep ends, and a timeout also gives
  // status 1.
  auto slow = test::run_task(run_service_command("sleep", arg_list("5"), 100));
  EXPECT_EQ(slow.status, 1);
  EXPECT_EQ(slow.output, "");
}

TEST(ServiceStatus, RuntimeInfoReading) {
  test::TempDir t;
  ::setenv("PELORCAST_DATA_DIR", t.path().c_str(), 1);
  auto write = [&](std::string text) { test::write_text(t / "runtime.json", text); };
  // Our own pid is sure to be a live process. 999999999 lies above the largest pid Linux allows,
  // so that record is refused as stale.
  std::string me = std::to_string(::getpid());
  struct Case {
    std::string text;
    bool present;
  } cases[] = {
      {"{\"pid\":" + me + ",\"port\":70000,\"version\":\"0.8.4\"}", true},
      {"{\"pid\":0,\"port\":1}", false},
      {"{\"pid\":-5,\"port\":1}", false},
      {"{\"pid\":\"" + me + "\",\"port\":1}", false},
      {"{\"pid\":999999999,\"port\":1}", false},
      {"{\"pid\":" + me + ",\"port\":-1}", false},
      {"[1]", false},
      {"nope", false},
  };
  for (const auto& c : cases) {
    write(c.text);
    EXPECT_EQ(read_runtime_info().has_value(), c.present) << c.text;
  }
  write("{\"pid\":" + me + ",\"port\":70000}");
  auto info = read_runtime_info();
  ASSERT_TRUE(info);
  // A port that is too large is cut to 16 bits, not refused: 70000 - 65536 = 4464.
  EXPECT_EQ(info->port, 70000 & 0xFFFF);
  EXPECT_EQ(info->url, "");
  EXPECT_FALSE(info->version);
  ::unsetenv("PELORCAST_DATA_DIR");
}

TEST(ServiceStatus, ListenerOwnerAndNoTokenWithoutHostJson) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 1);
  // The bind asked for port 0, so the kernel picked a free one; getsockname reads back which.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::uint16_t port = ntohs(a.sin_port);
  EXPECT_EQ(listener_uid(port), ::getuid());
  test::TempDir t;
  ::setenv("PELORCAST_DATA_DIR", t.path().c_str(), 1);
  EXPECT_FALSE(test::run_task(ask_host_version(port, 500)));  // no host.json: nothing is sent
  ::unsetenv("PELORCAST_DATA_DIR");
  ::close(fd);
  // With the socket closed nobody listens on the port, so there is no owner to name.
  EXPECT_FALSE(listener_uid(port));
}

TEST(ServiceStatus, ReportForms) {
  ServiceReport r;
  r.platform = "linux";
  r.definition = "/u/.config/systemd/user/ax-host.service";
  r.detail = "inactive / dead";
  r.problem = "It is inactive / dead.";
  r.lines = {"a", "b"};
  r.installed = true;
  r.url = "http://127.0.0.1:4630/";
  EXPECT_EQ(format_service_report(false, r),
            "installed: yes  (/u/.config/systemd/user/ax-host.service)\n"
            "running:   no  [inactive / dead]\n"
            "url:       http://127.0.0.1:4630/  (not answering)\n"
            "problem:   It is inactive / dead.\n  a\n  b\n");
  ServiceReport none;
  none.platform = "linux";
  none.definition = "/d";
  none.detail = "no systemd --user";
  none.lines = {"systemctl is not installed"};
  none.noManager = true;
  // The JSON form writes unset text such as url and problem as null, not as an empty string, and
  // ends with a newline.
  EXPECT_EQ(format_service_report(true, none),
            R"({"platform":"linux","installed":false,"running":false,"pid":null,"definition":"/d","url":null,)"
            R"("detail":"no systemd --user","version":null,"answering":false,"problem":null,)"
            R"("lines":["systemctl is not installed"],"noManager":true,"changed":false})"
            "\n");
  ServiceReport up;
  up.running = true;
  up.pid = 7;
  EXPECT_NE(format_service_report(false, up).find("running:   yes, pid 7\n"), std::string::npos);
}

}  // namespace
}  // namespace ax
