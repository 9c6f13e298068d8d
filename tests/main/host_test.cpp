// Drives the built ax-host: start-up, the ready line, runtime.json, the
// stop on signals and on the end of standard input, bad settings.
#include <signal.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "common/json.hpp"
#include "main/host.hpp"
#include "support/host_process.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
using test::HostProcess;

std::map<std::string, std::string> host_env(const test::TempDir& d, std::map<std::string, std::string> more = {}) {
  more.emplace("PORT", "0");
  more.emplace("PELORCAST_DATA_DIR", d.path().string());
  return more;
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
    if (!c.kept) EXPECT_EQ(token.size(), 43u);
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

TEST(HostRun, BadPortStopsBeforeAnything) {
  for (const char* port : {"65536", "+", " 80", "80 ", "-1", "0x50"}) {
    test::TempDir t;
    auto data = t / "data";
    auto r = test::run_program({test::host_binary().string()}, {{"PORT", port}, {"PELORCAST_DATA_DIR", data.string()}});
    EXPECT_EQ(r.code, 2) << port;
    EXPECT_EQ(r.err, "PORT: a number from 0 to 65535\n") << port;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(data)) << port;
  }
}

TEST(HostRun, PortSetting) {
  EXPECT_EQ(read_port_setting(std::nullopt), 4630);
  EXPECT_EQ(read_port_setting(""), 4630);
  EXPECT_EQ(read_port_setting("+80"), 80);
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
  auto r = test::run_program({test::host_binary().string()}, {{"PORT", port}, {"PELORCAST_DATA_DIR", d.path().string()}});
  ::close(fd);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: Address already in use\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(d / "runtime.json"));
  EXPECT_TRUE(std::filesystem::is_empty(d / "runs"));
}

}  // namespace
}  // namespace ax
