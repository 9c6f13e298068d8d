#include "service/service_plan.hpp"

#include <gtest/gtest.h>

#include "common/command.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

ServicePlan plan_for(std::string program, std::map<std::string, std::string> env, std::uint16_t port = 8080,
                     bool lan = false) {
  return build_service_plan(port, lan, std::move(program), env);
}

const std::string kUnit =
    "[Unit]\n"
    "Description=Pelorcast host (ax-host): your Claude Code sessions, watched and steered from your other screens\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=\"/opt/my apps/ax-host\"\n"
    "WorkingDirectory=/home/u/data%%\n"
    "Environment=\"PATH=/usr/bin:/bin\"\n"
    "Environment=\"PELORCAST_DATA_DIR=/home/u/data%%\"\n"
    "Environment=\"ANTHROPIC_BASE_URL=http://x/\\\"q\\\"\\nz\"\n"
    "Environment=\"PORT=8080\"\n"
    "Environment=\"PELORCAST_SERVICE=1\"\n"
    "Restart=on-failure\n"
    "RestartSec=5\n"
    "LimitNOFILE=65536\n"
    "UMask=0077\n"
    "StandardOutput=append:/home/u/data%%/logs/host.log\n"
    "StandardError=append:/home/u/data%%/logs/host.log\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n";

TEST(ServicePlan, UnitTextExactly) {
  auto plan = plan_for("/opt/my apps/ax-host", {{"PATH", "/usr/bin:/bin"},
                                               {"PELORCAST_DATA_DIR", "/home/u/data%"},
                                               {"ANTHROPIC_BASE_URL", "http://x/\"q\"\nz"},
                                               {"CLAUDE_CONFIG_DIR", ""},
                                               {"UNRELATED", "x"}});
  auto unit = render_systemd_unit(plan);
  ASSERT_TRUE(unit) << unit.error().message;
  EXPECT_EQ(*unit, kUnit);
}

TEST(ServicePlan, PlanEnvironmentOrderAndFolders) {
  test::TempDir home;
  ::setenv("HOME", "/", 1);
  auto plan = plan_for("/p", {{"NO_PROXY", "a"}, {"PATH", "/bin"}}, 0, true);
  std::vector<std::pair<std::string, std::string>> want = {
      {"PATH", "/bin"},        {"PELORCAST_DATA_DIR", "/.ambrodyn/pelorcast"},
      {"NO_PROXY", "a"},       {"PORT", "0"},
      {"PELORCAST_INSECURE_LAN", "1"}, {"PELORCAST_SERVICE", "1"}};
  EXPECT_EQ(plan.env, want);
  EXPECT_EQ(plan.data_dir, "/.ambrodyn/pelorcast");
  EXPECT_EQ(plan.log_file, "/.ambrodyn/pelorcast/logs/host.log");
  EXPECT_EQ(join_with_slash("a//", "/b/", "//c"), "a/b/c");
}

TEST(ServicePlan, UnitRefusals) {
  struct Case {
    std::string program, data_dir, sentence;
  } cases[] = {
      {"ax-host", "/d", "systemd runs a program by its absolute path, not \"ax-host\"."},
      {"", "/d", "systemd runs a program by its absolute path, not \"\"."},
      {"/opt/it's/ax-host", "/d",
       "systemd can't run a program whose path has quotes, backslashes or control characters: \"/opt/it's/ax-host\"."},
      {"/opt/a\\b", "/d",
       "systemd can't run a program whose path has quotes, backslashes or control characters: \"/opt/a\\\\b\"."},
      {"/p", "/data ", "A systemd unit can't hold the path \"/data \"."},
      {"/p", "/data\u3000", "A systemd unit can't hold the path \"/data\u3000\"."},
      {"/p", "/a/../b", "A systemd unit can't hold the path \"/a/../b\"."},
      {"/p", "/a/..", "A systemd unit can't hold the path \"/a/..\"."},
      {"/p", "rel", "systemd needs an absolute path, not \"rel\"."},
  };
  for (const auto& c : cases) {
    auto unit = render_systemd_unit(plan_for(c.program, {{"PELORCAST_DATA_DIR", c.data_dir}}));
    ASSERT_FALSE(unit) << c.program << " " << c.data_dir;
    EXPECT_EQ(unit.error().message, c.sentence);
  }
  EXPECT_TRUE(render_systemd_unit(plan_for("/p", {{"PELORCAST_DATA_DIR", "/a/..b"}})));
}

TEST(ServicePlan, DollarAndPercentInProgramPath) {
  auto unit = render_systemd_unit(plan_for("/opt/$HOME/50%/ax-host", {{"PELORCAST_DATA_DIR", "/d"}}));
  ASSERT_TRUE(unit);
  EXPECT_NE(unit->find("ExecStart=\"/opt/$$HOME/50%%/ax-host\"\n"), std::string::npos);
}

TEST(ServicePlan, SecretsGoToTheEnvironmentFile) {
  auto plan = plan_for("/p", {{"PELORCAST_DATA_DIR", "/d"},
                              {"ANTHROPIC_API_KEY", "sk-ant-secret\"$x"},
                              {"HTTPS_PROXY", "http://user:pw@proxy:3128"},
                              {"HTTP_PROXY", "http://proxy:3128"}});
  auto unit = render_systemd_unit(plan);
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->find("sk-ant-secret"), std::string::npos);
  EXPECT_EQ(unit->find("user:pw"), std::string::npos);
  EXPECT_NE(unit->find("Environment=\"HTTP_PROXY=http://proxy:3128\"\n"), std::string::npos);
  EXPECT_NE(unit->find("EnvironmentFile=-/d/service.env\n"), std::string::npos);
  EXPECT_EQ(render_service_env_file(plan),
            "ANTHROPIC_API_KEY=\"sk-ant-secret\\\"\\$x\"\nHTTPS_PROXY=\"http://user:pw@proxy:3128\"\n");
  EXPECT_EQ(render_service_env_file(plan_for("/p", {{"HTTP_PROXY", "http://proxy:3128"}})), "");
}

TEST(ServicePlan, SystemdAcceptsTheUnit) {
  test::TempDir t;
  auto plan = plan_for(test::host_binary().string(),
                       {{"PELORCAST_DATA_DIR", (t / "data %x").string()}, {"ANTHROPIC_API_KEY", "k"}, {"PATH", "/bin"}});
  auto unit = render_systemd_unit(plan);
  ASSERT_TRUE(unit);
  test::write_text(t / "ax-host.service", *unit);
  auto r = test::run_program({"systemd-analyze", "verify", (t / "ax-host.service").string()});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("ax-host.service:"), std::string::npos) << r.err;
}

TEST(ServicePlan, PlistGolden) {
  auto plan = plan_for("/Apps/A&B/ax-host", {{"PELORCAST_DATA_DIR", "/Users/u/d<1>"}, {"PATH", "/bin"}});
  std::string want = test::read_text(test::source_dir() / "tests/service/golden/agent.plist");
  EXPECT_EQ(render_launchd_plist(plan), want);
}

TEST(ServicePlan, TaskXmlGoldenAsUtf16) {
  auto plan = plan_for("C:\\Program Files\\ax-host.exe",
                       {{"PELORCAST_DATA_DIR", "C:\\Users\\u\\data"}, {"PATH", "C:\\bin;\"q\""}});
  std::string xml = render_task_xml(plan, "HOST\\u");
  EXPECT_EQ(xml, test::read_text(test::source_dir() / "tests/service/golden/task.xml"));
  std::string file = encode_utf16le_with_bom(xml + "\u00e9\U0001F600");
  EXPECT_EQ(file.substr(0, 4), std::string("\xFF\xFE<\0", 4));
  EXPECT_EQ(decode_utf16le_with_bom(file), xml + "\u00e9\U0001F600");
  EXPECT_FALSE(decode_utf16le_with_bom("\xFF"));
  EXPECT_FALSE(decode_utf16le_with_bom(std::string("\xFF\xFE\x00\xD8", 4)));  // lone surrogate
}

TEST(ServicePlan, Quoting) {
  EXPECT_EQ(xml_escape("a&b<c>\"'"), "a&amp;b&lt;c&gt;&quot;&apos;");
  EXPECT_EQ(cmd_quote(""), "");
  EXPECT_EQ(cmd_quote("plain"), "plain");
  EXPECT_EQ(cmd_quote("a b"), "\"a b\"");
  EXPECT_EQ(cmd_quote("say\"hi\"^"), "\"say\"\"hi\"\"^\"");
  EXPECT_EQ(json_quote("a\"\\\n\x01"), "\"a\\\"\\\\\\n\\u0001\"");
}

}  // namespace
}  // namespace ax
