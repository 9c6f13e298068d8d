// Drives the built ax-host: start-up, the ready line, runtime.json, the
// stop on signals and on the end of standard input, bad settings.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "common/json.hpp"
#include "common/process.hpp"
#include "main/host.hpp"
#include "procs/leftover_sweep.hpp"
#include "procs/process_table.hpp"
#include "procs/run_marks.hpp"
#include "procs/runs_record.hpp"
#include "support/host_process.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
using test::HostProcess;

std::map<std::string, std::string> host_env(const test::TempDir& d, std::map<std::string, std::string> more = {}) {
  more.emplace("PORT", "0");
  more.emplace("PELORCAST_NO_BROWSER", "1");
  more.emplace("PELORCAST_DATA_DIR", d.path().string());
  return more;
}

// A login shell asked for the person's PATH that ignores SIGTERM, as an
// interactive shell does, and never answers: the stop kills it outright
// rather than sending it a SIGTERM and waiting out the grace, and asks no
// other shell after it.
TEST(HostRun, TheStopKillsALoginShellStillBeingAsked) {
  test::TempDir d;
  const auto log = d / "shell.log";
  const auto shell = d / "slow-shell";
  test::write_text(shell, "#!/bin/sh\ntrap 'echo TERM >> " + log.string() + "' TERM\necho started >> " + log.string() +
                              "\nwhile :; do sleep 1 & wait; done\n");
  ::chmod(shell.c_str(), 0700);
  HostProcess host(host_env(d, {{"SHELL", shell.string()}}));
  ASSERT_TRUE(host.wait_ready()) << host.err();
  ASSERT_TRUE(test::poll_until([&] { return test::read_text(log).find("started") != std::string::npos; }, 30s));

  host.signal(SIGTERM);
  EXPECT_EQ(host.wait_exit(6s), 0) << host.err();
  EXPECT_EQ(test::read_text(log), "started\n");
  auto shells_left = [&] {
    std::size_t n = 0;
    for (const ProcessEntry& p : snapshot_processes())
      if (auto args = process_arguments(p.pid); args && std::ranges::find(*args, shell.string()) != args->end()) ++n;
    return n;
  };
  // A killed process is gone once the kernel has run its exit.
  EXPECT_TRUE(test::poll_until([&] { return shells_left() == 0; }, 10s)) << shells_left() << " shell(s) outlived the stop";
}

TEST(HostRun, ReadyLineRuntimeFileAndOrderlyStop) {
  for (int sig : {SIGTERM, SIGINT}) {
    test::TempDir d;
    HostProcess host(host_env(d));
    auto url = host.wait_ready();
    ASSERT_TRUE(url) << host.err();
    std::string port, token;
    ASSERT_TRUE(RE2::FullMatch(*url, R"(http://127\.0\.0\.1:(\d+)/\?t=([A-Za-z0-9_-]{43}))", &port, &token)) << *url;
    EXPECT_NE(port, "0");

    auto host_json = parse_strict(test::read_text(d / "host.json"));
    ASSERT_TRUE(host_json);
    EXPECT_EQ((*host_json)["token"], token);
    EXPECT_EQ(test::file_mode(d / "host.json"), 0600u);

    auto runtime = parse_strict(test::read_text(d / "runtime.json"));
    ASSERT_TRUE(runtime);
    EXPECT_EQ((*runtime)["pid"], host.pid());
    EXPECT_EQ((*runtime)["port"], std::stoi(port));
    EXPECT_EQ((*runtime)["url"], "http://127.0.0.1:" + port + "/");
    auto runs_file = d / "runs" / (std::to_string(host.pid()) + ".json");
    EXPECT_TRUE(std::filesystem::exists(runs_file));

    // Requests reach the front door, which sees this host's token and port.
    auto who = test::http_request(host.port(), "GET", "/api/host", "", "Authorization: Bearer " + token + "\r\n");
    ASSERT_TRUE(who);
    EXPECT_EQ(who->status, 200);
    auto body = parse_strict(who->body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["port"], std::stoi(port));
    auto stranger = test::http_request(host.port(), "GET", "/api/host");
    ASSERT_TRUE(stranger);
    EXPECT_EQ(stranger->status, 401);

    host.signal(sig);
    EXPECT_EQ(host.wait_exit(6s), 0) << host.err();
    EXPECT_FALSE(std::filesystem::exists(d / "runtime.json"));
    EXPECT_FALSE(std::filesystem::exists(runs_file));
  }
}

TEST(HostRun, TokenKeptOnlyWhenUsable) {
  struct Case {
    std::string stored;
    bool kept;
  };
  const Case cases[] = {
      {std::string(32, 'a'), true},
      {std::string(31, 'a'), false},
      {std::string(31, 'a') + "+", false},
  };
  for (const auto& c : cases) {
    test::TempDir d;
    test::write_text(d / "host.json", R"({"token":")" + c.stored + R"("})");
    HostProcess host(host_env(d));
    auto url = host.wait_ready();
    ASSERT_TRUE(url);
    std::string token = url->substr(url->find("?t=") + 3);
    EXPECT_EQ(token == c.stored, c.kept) << c.stored;
    if (!c.kept) {
      EXPECT_EQ(token.size(), 43u);
    }
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait_exit(), 0);
  }
}

TEST(HostRun, EndOfStandardInputStopsOnlyWhenAsked) {
  test::TempDir d;
  {
    HostProcess host(host_env(d, {{"PELORCAST_EXIT_WITH_STDIN", "1"}}));
    ASSERT_TRUE(host.wait_ready());
    host.write_stdin("not a protocol line \xff\xfe\n");  // a stray byte does not stop it
    EXPECT_FALSE(host.wait_exit(300ms));
    host.close_stdin();
    EXPECT_EQ(host.wait_exit(6s), 0) << host.err();
    EXPECT_FALSE(std::filesystem::exists(d / "runtime.json"));
  }
  for (const char* value : {"", "true", "0"}) {
    std::map<std::string, std::string> env = host_env(d);
    if (*value) env["PELORCAST_EXIT_WITH_STDIN"] = value;
    HostProcess host(env);
    ASSERT_TRUE(host.wait_ready());
    host.close_stdin();
    EXPECT_FALSE(host.wait_exit(400ms)) << value;
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait_exit(), 0);
  }
}

TEST(HostRun, ASettingOutOfItsRangeStopsBeforeAnything) {
  struct Case {
    const char* setting;
    const char* value;
    const char* said;
  };
  const Case cases[] = {
      {"PORT", "65536", "PORT: a number from 0 to 65535"},
      {"PORT", "+", "PORT: a number from 0 to 65535"},
      {"PORT", " 80", "PORT: a number from 0 to 65535"},
      {"PORT", "80 ", "PORT: a number from 0 to 65535"},
      {"PORT", "-1", "PORT: a number from 0 to 65535"},
      {"PORT", "0x50", "PORT: a number from 0 to 65535"},
      // A number is digits only: a sign before them is refused as the rest.
      {"PORT", "+5", "PORT: a number from 0 to 65535"},
      {"PELORCAST_IO_THREADS", "+4", "PELORCAST_IO_THREADS: a number from 1 to 256"},
      {"PELORCAST_SCREEN_OUTPUT_MB", "+8", "PELORCAST_SCREEN_OUTPUT_MB: a number of MiB from 1 to 1048576"},
      {"PELORCAST_TUNNEL_RUNS_PER_SECOND", "+50", "PELORCAST_TUNNEL_RUNS_PER_SECOND: a number from 1 to 1000"},
      {"PELORCAST_IO_THREADS", "300", "PELORCAST_IO_THREADS: a number from 1 to 256"},
      {"PELORCAST_IO_THREADS", "0", "PELORCAST_IO_THREADS: a number from 1 to 256"},
      {"PELORCAST_IO_THREADS", "four", "PELORCAST_IO_THREADS: a number from 1 to 256"},
      {"PELORCAST_SCREEN_OUTPUT_MB", "0", "PELORCAST_SCREEN_OUTPUT_MB: a number of MiB from 1 to 1048576"},
      {"PELORCAST_SCREEN_OUTPUT_MB", "1048577", "PELORCAST_SCREEN_OUTPUT_MB: a number of MiB from 1 to 1048576"},
      {"PELORCAST_TUNNEL_RUNS_PER_SECOND", "5000", "PELORCAST_TUNNEL_RUNS_PER_SECOND: a number from 1 to 1000"},
      {"PELORCAST_TUNNEL_RUNS_PER_SECOND", "0", "PELORCAST_TUNNEL_RUNS_PER_SECOND: a number from 1 to 1000"},
      {"PELORCAST_TUNNEL_RUNS_PER_SECOND", "fifty", "PELORCAST_TUNNEL_RUNS_PER_SECOND: a number from 1 to 1000"},
      {"PELORCAST_TUNNEL_RUNS_PER_SECOND", "99999999999999999999", "PELORCAST_TUNNEL_RUNS_PER_SECOND: a number from 1 to 1000"},
      // A value that is not UTF-8 does not read: refused, never taken for unset.
      {"PORT", "\xff" "5", "PORT: a number from 0 to 65535"},
      {"PELORCAST_IO_THREADS", "\xff" "5", "PELORCAST_IO_THREADS: a number from 1 to 256"},
      {"PELORCAST_SCREEN_OUTPUT_MB", "\xff" "5", "PELORCAST_SCREEN_OUTPUT_MB: a number of MiB from 1 to 1048576"},
      {"PELORCAST_TUNNEL_RUNS_PER_SECOND", "5\xff", "PELORCAST_TUNNEL_RUNS_PER_SECOND: a number from 1 to 1000"},
  };
  for (const Case& c : cases) {
    test::TempDir t;
    auto data = t / "data";
    std::map<std::string, std::string> env{{"PORT", "0"}, {"PELORCAST_DATA_DIR", data.string()}};
    env[c.setting] = c.value;
    auto r = test::run_program({test::host_binary().string()}, env);
    EXPECT_EQ(r.code, 2) << c.setting << "=" << c.value;
    EXPECT_EQ(r.err, std::string(c.said) + "\n") << c.setting << "=" << c.value;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(data)) << c.setting << "=" << c.value;
  }
}

TEST(HostRun, AStoreThatCannotBeOpenedFailsTheStart) {
  for (const char* file : {"sessions.db", "pages.db"}) {
    test::TempDir d;
    test::write_text(d / file, std::string(8192, 'x'));  // not a database
    auto r = test::run_program({test::host_binary().string()}, {{"PORT", "0"}, {"PELORCAST_DATA_DIR", d.path().string()}});
    EXPECT_EQ(r.code, 1) << file;
    std::string line = std::string("Error: the ") + (file[0] == 's' ? "sessions" : "pages") + " store could not be opened: ";
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(d / "runtime.json"));
    EXPECT_EQ(test::read_text(d / file), std::string(8192, 'x'));  // left as it was
  }
}

// Something other than a file in a store's place (or in its journal's)
// ends the start with its path and what it is, as a link there does.
// Before, SQLite's "disk I/O error" was all the start said, and a named
// pipe as the journal held the start for good.
TEST(HostRun, AStorePlaceThatHoldsNoFileIsNamedAtTheStart) {
  struct Case {
    const char* file;
    const char* store;
    bool fifo;
    const char* kind;
  } cases[] = {
      {"sessions.db", "sessions", true, "a named pipe"},
      {"pages.db", "pages", true, "a named pipe"},
      {"sessions.db-wal", "sessions", true, "a named pipe"},
      {"sessions.db", "sessions", false, "a folder"},
  };
  for (const auto& c : cases) {
    test::TempDir d;
    const auto place = d / c.file;
    if (c.fifo) ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0);
    else std::filesystem::create_directory(place);
    auto r = test::run_program({test::host_binary().string()}, {{"PORT", "0"}, {"PELORCAST_DATA_DIR", d.path().string()}});
    EXPECT_EQ(r.code, 1) << c.file;
    EXPECT_NE(r.err.find(std::string("Error: the ") + c.store + " store could not be opened: " + place.string() + " is " +
                         c.kind + ", not a file\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(d / "runtime.json"));
    EXPECT_EQ(std::filesystem::symlink_status(place).type(),
              c.fifo ? std::filesystem::file_type::fifo : std::filesystem::file_type::directory);
  }
}

TEST(HostRun, PortSetting) {
  EXPECT_EQ(read_port_setting(std::nullopt), 4630);
  EXPECT_EQ(read_port_setting(""), 4630);
  // A number is digits only.
  EXPECT_FALSE(read_port_setting("+80"));
  EXPECT_EQ(read_port_setting("0"), 0);
  EXPECT_EQ(read_port_setting("65535"), 65535);
  EXPECT_FALSE(read_port_setting("65536"));
}

TEST(HostRun, PortInUseFailsTheStart) {
  std::uint16_t taken = 0;
  int fd = test::listen_on_loopback(taken);
  ASSERT_GE(fd, 0);
  std::string port = std::to_string(taken);

  test::TempDir d;
  // A data folder that is the person's alone already: the start says
  // nothing but why it failed.
  std::filesystem::permissions(d.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  auto r = test::run_program({test::host_binary().string()}, {{"PORT", port}, {"PELORCAST_DATA_DIR", d.path().string()}});
  ::close(fd);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: Address already in use\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(d / "runtime.json"));
  EXPECT_TRUE(std::filesystem::is_empty(d / "runs"));
}

// A process in a group of its own, as a run of an earlier start would be.
pid_t start_leftover(std::vector<std::string> argv, std::optional<std::map<std::string, std::string>> env = {}) {
  SpawnSpec spec;
  spec.program = argv.front();
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.environment = std::move(env);
  spec.pipe_stdout = false;
  spec.pipe_stderr = false;
  auto child = spawn_child(spec);
  return child ? child->pid : -1;
}

bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (test::process_gone(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return test::process_gone(pid);
}

TEST(HostRun, LeftoversOfADeadStartAreEnded) {
  test::TempDir d;
  const std::string mcp = (d / "mcp").string();
  // Recorded in the runs file of a host that is gone.
  pid_t recorded = start_leftover({"bash", "-c", "sleep 600", "x", "--mcp-config", mcp + "/a.json"});
  // The same pid recorded with another start time: some other process now.
  pid_t reused = start_leftover({"sleep", "600"});
  // Not recorded, found by its MCP settings path; it ignores TERM.
  pid_t stubborn =
      start_leftover({"bash", "-c", "trap '' TERM; while :; do sleep 1; done", "x", "--mcp-config", mcp + "/b.json"});
  // Not recorded either: a tool that dead host's run left behind, known by
  // its run mark. The dead host's start time is this test's pid, so copies
  // of this test running side by side never share a dead host.
  const auto dead_start = static_cast<std::uint64_t>(::getpid());
  pid_t tool = start_leftover({"sleep", "600"},
                              std::map<std::string, std::string>{
                                  {"PATH", "/usr/bin:/bin"},
                                  {std::string(kRunMarkVariable), run_mark_prefix(4194000, dead_start) + "7"}});
  ASSERT_GT(recorded, 0);
  ASSERT_GT(reused, 0);
  ASSERT_GT(stubborn, 0);
  ASSERT_GT(tool, 0);
  std::this_thread::sleep_for(200ms);  // let bash set its trap
  auto a = read_process_entry(recorded);
  auto b = read_process_entry(reused);
  ASSERT_TRUE(a && b);
  RunRec other_start = run_rec_of(*b);
  other_start.start += 1;
  RunsFile dead{RunRec{4194000, 4194000, dead_start, std::nullopt}, {run_rec_of(*a, "s-1"), other_start}};
  std::filesystem::create_directories(d / "runs");
  test::write_text(d / "runs" / "4194000.json", render_runs_file(dead));

  HostProcess host(host_env(d));
  ASSERT_TRUE(host.wait_ready(30s)) << host.err();
  EXPECT_NE(host.err().find("ended 3 Claude Code processes left by the previous start"), std::string::npos)
      << host.err();
  EXPECT_TRUE(wait_gone(recorded, 5s));
  EXPECT_TRUE(wait_gone(stubborn, 5s));
  EXPECT_TRUE(wait_gone(tool, 5s));
  EXPECT_FALSE(test::process_gone(reused));
  EXPECT_FALSE(std::filesystem::exists(d / "runs" / "4194000.json"));
  EXPECT_EQ(sweep_message(1), "ended 1 Claude Code process left by the previous start");
  signal_group(reused, SIGKILL);
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait_exit(), 0);
}

// The test plays the desktop app: it reads the host's request lines and
// answers them on the host's standard input.
TEST(HostRun, DesktopAppLink) {
  test::TempDir d;
  HostProcess host(host_env(d, {{"PELORCAST_SHELL", "1"}, {"PELORCAST_EXIT_WITH_STDIN", "1"}}));
  auto url = host.wait_ready();
  ASSERT_TRUE(url) << host.err();
  const std::string auth =
      "Authorization: Bearer " + url->substr(url->find("?t=") + 3) + "\r\nContent-Type: application/json\r\n";
  auto call = [&](std::string method, std::string path, std::string body = {}) {
    return test::http_request(host.port(), method, path, body, auth);
  };

  auto update = call("GET", "/api/app/update");
  ASSERT_TRUE(update);
  EXPECT_EQ(parse_lenient(update->body), Json({{"supported", true}, {"state", "idle"}, {"working", 0}}));

  // A request the app answers.
  std::optional<test::PlainResponse> opened;
  std::thread asking([&] { opened = call("POST", "/api/app/windows/open", R"({"space":"A","window":"w0"})"); });
  auto line = host.read_line_starting("PELORCAST_SHELL ", 15s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"(PELORCAST_SHELL {"id":"s1","op":"open-window","space":"A","from":"w0"})");
  host.write_stdin("VQ_SHELL {\"re\":\"s1\",\"window\":\"w1\"}\n");
  asking.join();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 200);
  EXPECT_EQ(parse_lenient(opened->body), Json({{"re", "s1"}, {"window", "w1"}}));

  // One it does not answer in time.
  auto unanswered = call("POST", "/api/app/windows/open", R"({"space":"B"})");
  ASSERT_TRUE(unanswered);
  EXPECT_EQ(unanswered->status, 503);
  EXPECT_EQ(parse_lenient(unanswered->body),
            Json({{"error", "no_app"}, {"message", "The Pelorcast app did not answer."}}));
  line = host.read_line_starting("PELORCAST_SHELL ", 1s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"(PELORCAST_SHELL {"id":"s2","op":"open-window","space":"B","from":"main"})");

  // A link the person opened.
  host.write_stdin("VQ_SHELL {\"op\":\"open\",\"url\":\"pelorcast://session/00000000-0000-0000-0000-00000000000a\"}\n");
  line = host.read_line_starting("PELORCAST_SHELL ", 15s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"(PELORCAST_SHELL {"op":"focus-window","window":"main"})");

  host.close_stdin();
  EXPECT_EQ(host.wait_exit(), 0) << host.err();
}

TEST(HostRun, WithoutTheAppItsRoutesSaySo) {
  test::TempDir d;
  HostProcess host(host_env(d));
  auto url = host.wait_ready();
  ASSERT_TRUE(url) << host.err();
  const std::string auth =
      "Authorization: Bearer " + url->substr(url->find("?t=") + 3) + "\r\nContent-Type: application/json\r\n";
  struct Case {
    std::string method, path, body;
    int status;
    Json answer;
  };
  const Case cases[] = {
      {"GET", "/api/app/update", "", 200, Json{{"supported", false}, {"working", 0}}},
      {"POST", "/api/app/update/check", "{}", 503,
       Json{{"error", "no_app"}, {"message", "Only the Pelorcast app can do that."}}},
      {"GET", "/api/app/windows", "", 503, Json{{"error", "no_app"}, {"message", "Only the Pelorcast app has windows."}}},
      {"POST", "/api/open-url", R"({"url":"https://example.test/"})", 400,
       Json{{"error", "bad_url"}, {"message", "Only links into Ambrodyn's apps open from here."}}},
      {"POST", "/api/open-url", R"({"url":"ostrinadb://approval/"})", 400,
       Json{{"error", "bad_url"}, {"message", "Only links into Ambrodyn's apps open from here."}}},
      {"POST", "/api/open-url", R"({"url":"ostrinadb://approvals"})", 200, Json{{"ok", true}}},
  };
  for (const auto& c : cases) {
    auto r = test::http_request(host.port(), c.method, c.path, c.body, auth);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(parse_lenient(r->body), c.answer) << c.path << " " << r->body;
  }
  EXPECT_TRUE(std::filesystem::exists(d / "sessions.db"));
  EXPECT_TRUE(std::filesystem::exists(d / "pages.db"));
  EXPECT_TRUE(std::filesystem::exists(d / "device.json"));
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait_exit(), 0);
}

// A desktop app that stops reading the host's standard output: the host's
// lines for it pile up in its queue, not in its threads, so it still
// answers and still stops on SIGTERM.
TEST(HostRun, AnAppThatStopsReadingHoldsNothingUp) {
  test::TempDir d;
  HostProcess host(host_env(d, {{"PELORCAST_SHELL", "1"}}));
  auto url = host.wait_ready();
  ASSERT_TRUE(url) << host.err();
  const std::string auth =
      "Authorization: Bearer " + url->substr(url->find("?t=") + 3) + "\r\nContent-Type: application/json\r\n";
  // Far more than a pipe holds: every close asks the app with one line.
  for (int i = 0; i < 3000; ++i) {
    auto closed = test::http_request(host.port(), "POST", "/api/app/windows/close", R"({"window":"w1"})", auth, 20s);
    ASSERT_TRUE(closed) << i;
    ASSERT_EQ(closed->status, 200) << i;
  }
  auto who = test::http_request(host.port(), "GET", "/api/host", "", auth, 20s);
  ASSERT_TRUE(who);
  EXPECT_EQ(who->status, 200);

  // Stopped while its output is still unread.
  host.signal(SIGTERM);
  bool ended = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !ended && std::chrono::steady_clock::now() < until;) {
    int status = 0;
    if (::waitpid(host.pid(), &status, WNOHANG) == host.pid()) {
      ended = true;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace ax
