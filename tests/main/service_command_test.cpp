// `ax-host service ...` driven as a person would, with systemctl, loginctl
// and journalctl played by the fakes in tests/fakes/systemd.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;

class ServiceCommand : public ::testing::Test {
 protected:
  test::TempDir t;
  fs::path state = t / "state", config = t / "config", data = t / "data";

  std::map<std::string, std::string> env() const {
    return {{"PATH", (test::source_dir() / "tests/fakes/systemd").string() + ":/usr/bin:/bin"},
            {"HOME", t.path().string()},
            {"XDG_CONFIG_HOME", config.string()},
            {"FAKE_SYSTEMD_DIR", state.string()},
            {"PELORCAST_DATA_DIR", data.string()},
            {"USER", "tester"},
            {"ANTHROPIC_API_KEY", ""},
            {"HTTPS_PROXY", ""},
            {"HTTP_PROXY", ""},
            {"CLAUDE_CONFIG_DIR", ""}};
  }
  test::ProcessResult service(std::vector<std::string> words, std::map<std::string, std::string> extra = {},
                              fs::path program = test::host_binary()) {
    std::vector<std::string> argv{program.string(), "service"};
    argv.insert(argv.end(), words.begin(), words.end());
    auto e = env();
    for (auto& [k, v] : extra) e[k] = v;
    return test::run_program(argv, e);
  }
  void flag(const char* name, std::string text = "") {
    fs::create_directories(state);
    test::write_text(state / name, text);
  }
  fs::path unit() const { return config / "systemd/user/ax-host.service"; }
  void TearDown() override { (void)service({"uninstall"}); }
};

TEST_F(ServiceCommand, UnitIsPrintedExactly) {
  auto r = service({"unit", "--port", "8080"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string d = data.string();
  std::string want =
      "[Unit]\n"
      "Description=Pelorcast host (ax-host): your Claude Code sessions, watched and steered from your other screens\n"
      "\n[Service]\nType=simple\n"
      "ExecStart=\"" + test::host_binary().string() + "\"\n"
      "WorkingDirectory=" + d + "\n"
      "Environment=\"PATH=" + env().at("PATH") + "\"\n"
      "Environment=\"PELORCAST_DATA_DIR=" + d + "\"\n"
      "Environment=\"PORT=8080\"\n"
      "Environment=\"PELORCAST_SERVICE=1\"\n"
      "Restart=on-failure\nRestartSec=5\n"
      "LimitNOFILE=65536\n"
      "UMask=0077\n"
      "StandardOutput=append:" + d + "/logs/host.log\n"
      "StandardError=append:" + d + "/logs/host.log\n"
      "\n[Install]\nWantedBy=default.target\n";
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(service({"unit", "--port", "abc"}).out.find("Environment=\"PORT=0\""), want.find("Environment=\"PORT=8080\""));
  // The key never appears in what `service unit` prints.
  auto secret = service({"unit"}, {{"ANTHROPIC_API_KEY", "sk-ant-very-secret"}});
  EXPECT_EQ(secret.out.find("sk-ant-very-secret"), std::string::npos);
  EXPECT_NE(secret.out.find("EnvironmentFile=-" + d + "/service.env\n"), std::string::npos);
}

// `service unit` prints the unit install would write, its port included:
// PORT read as install reads it, else install's 4630; a PORT install
// refuses is refused by both, with PORT's own sentence. Before, unit
// printed port 0 whatever PORT held, and install named "--port".
TEST_F(ServiceCommand, UnitIsTheUnitInstallWrites) {
  // `words` run with PORT set to `port`, or with no PORT at all.
  auto run = [&](std::vector<std::string> words, std::optional<std::string> port) {
    std::vector<std::string> argv{"/usr/bin/env"};
    if (!port) argv.insert(argv.end(), {"-u", "PORT"});
    argv.insert(argv.end(), {test::host_binary().string(), "service"});
    argv.insert(argv.end(), words.begin(), words.end());
    auto e = env();
    if (port) e["PORT"] = *port;
    return test::run_program(argv, e);
  };
  struct Printed {
    std::optional<std::string> port;
    std::string line;
  } printed[] = {{std::nullopt, "PORT=4630"}, {"4631", "PORT=4631"}, {"0080", "PORT=80"}, {"", "PORT=0"}};
  for (const auto& c : printed) {
    auto r = run({"unit"}, c.port);
    EXPECT_EQ(r.code, 0) << c.line << ": " << r.err;
    EXPECT_NE(r.out.find("Environment=\"" + c.line + "\"\n"), std::string::npos) << r.out;
    // The "--port" value still wins over PORT.
    auto given = run({"unit", "--port", "8080"}, c.port);
    EXPECT_NE(given.out.find("Environment=\"PORT=8080\"\n"), std::string::npos) << given.out;
  }
  // PORT is read as the host's start reads it, digits only: the service
  // never gets a port its start would refuse.
  for (const std::string bad : {"x", "\xff" "5", "70000", "-1", "+5", " 5", "5 ", "-0", "\u30005"}) {
    for (const char* word : {"unit", "install"}) {
      auto r = run({word}, bad);
      EXPECT_EQ(r.code, 2) << word << " " << bad;
      EXPECT_EQ(r.err, "PORT: a number from 0 to 65535\n") << word << " " << bad;
      EXPECT_EQ(r.out, "") << word << " " << bad;
    }
  }
  EXPECT_FALSE(fs::exists(unit()));

  // What install writes (its start played as failing, so no host takes
  // the port) is what unit printed.
  flag("fail-enable");
  for (std::optional<std::string> port : {std::optional<std::string>(), std::optional<std::string>("4631")}) {
    auto shown = run({"unit"}, port);
    ASSERT_EQ(shown.code, 0) << shown.err;
    (void)run({"install", "--json"}, port);
    ASSERT_TRUE(fs::exists(unit()));
    EXPECT_EQ(test::read_text(unit()), shown.out) << port.value_or("no PORT");
  }
}

TEST_F(ServiceCommand, UnitRefusals) {
  fs::path odd = t / "it's";
  fs::create_directories(odd);
  fs::copy_file(test::host_binary(), odd / "ax-host");
  fs::permissions(odd / "ax-host", fs::perms::owner_all);
  struct Case {
    std::map<std::string, std::string> env;
    fs::path program;
    std::string sentence;
  } cases[] = {
      {{}, odd / "ax-host",
       "systemd can't run a program whose path has quotes, backslashes or control characters: \"" + (odd / "ax-host").string() + "\".\n"},
      {{{"PELORCAST_DATA_DIR", "/srv/data "}}, test::host_binary(), "A systemd unit can't hold the path \"/srv/data \".\n"},
      {{{"PELORCAST_DATA_DIR", "rel/data"}}, test::host_binary(), "systemd needs an absolute path, not \"rel/data\".\n"},
  };
  for (const auto& c : cases) {
    auto r = service({"unit"}, c.env, c.program);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.sentence);
    EXPECT_TRUE(r.out.empty());
  }
}

TEST_F(ServiceCommand, NoManager) {
  flag("no-manager");
  auto r = service({"status", "--json"});
  EXPECT_EQ(r.code, 0);
  auto j = parse_strict(r.out.substr(0, r.out.size() - 1), {JsonRoot::object});
  ASSERT_TRUE(j) << r.out;
  std::vector<std::string> keys;
  for (auto& [k, v] : j->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"platform", "installed", "running", "pid", "definition", "url", "detail",
                                            "version", "answering", "problem", "lines", "noManager", "changed"}));
  EXPECT_EQ((*j)["noManager"], true);
  EXPECT_EQ((*j)["problem"], nullptr);
  EXPECT_EQ((*j)["lines"], Json::array({"Failed to connect to bus: No medium found"}));

  auto install = service({"install", "--json"});
  EXPECT_EQ(install.code, 1);
  EXPECT_NE(install.out.find("There is no systemd --user here (Failed to connect to bus: No medium found)."),
            std::string::npos);
  EXPECT_FALSE(fs::exists(unit()));
}

TEST_F(ServiceCommand, LingeringOffStopsTheInstall) {
  flag("linger", "no\n");
  flag("linger-refused");
  auto r = service({"install", "--json"});
  EXPECT_EQ(r.code, 1);
  auto j = parse_lenient(r.out);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["detail"], "lingering off");
  EXPECT_EQ((*j)["problem"],
            "systemd --user would stop it when you log out: lingering is off for you, and `loginctl enable-linger` was "
            "refused (Could not enable linger: Access denied).");
  EXPECT_FALSE(fs::exists(unit()));

  fs::remove(state / "linger-refused");
  flag("linger-sticks");
  auto again = parse_lenient(service({"install", "--json"}).out);
  EXPECT_NE((*again)["problem"].get<std::string>().find("didn't turn it on."), std::string::npos);
}

TEST_F(ServiceCommand, EnableFailureIsReported) {
  flag("fail-enable");
  auto r = service({"install", "--json", "--port", " 8080 "}, {{"ANTHROPIC_API_KEY", "sk-ant-k"}});
  EXPECT_EQ(r.code, 1);
  auto j = parse_lenient(r.out);
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ((*j)["detail"], "not started");
  EXPECT_EQ((*j)["changed"], true);
  EXPECT_EQ((*j)["installed"], true);
  // The diagnosis speaks first; the failed command's own line closes the evidence.
  EXPECT_EQ((*j)["problem"], "It is inactive / dead.");
  EXPECT_EQ((*j)["lines"].back(), "Failed to enable unit: Unit file ax-host.service is masked.");
  // Written, private, and the key only in the environment file.
  ASSERT_TRUE(fs::exists(unit()));
  EXPECT_EQ(test::file_mode(unit()), 0600u);
  EXPECT_NE(test::read_text(unit()).find("Environment=\"PORT=8080\""), std::string::npos);
  EXPECT_EQ(test::read_text(unit()).find("sk-ant-k"), std::string::npos);
  EXPECT_EQ(test::read_text(data / "service.env"), "ANTHROPIC_API_KEY=\"sk-ant-k\"\n");
  EXPECT_EQ(test::file_mode(data / "service.env"), 0600u);

  auto gone = service({"uninstall"});
  EXPECT_EQ(gone.code, 0) << gone.out << gone.err;
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_FALSE(fs::exists(data / "service.env"));  // the key goes with the service
  EXPECT_NE(gone.out.find("installed: no"), std::string::npos);
}

// The played systemctl really starts the host from the unit; the install
// waits until that host answers as this version.
TEST_F(ServiceCommand, InstallStartsTheHostAndASecondRunChangesNothing) {
  auto first = service({"install", "--json", "--port", "0"});
  auto j = parse_lenient(first.out);
  ASSERT_TRUE(j) << first.out << first.err;
  EXPECT_EQ((*j)["installed"], true) << first.out;
  EXPECT_EQ((*j)["running"], true) << first.out;
  EXPECT_EQ((*j)["answering"], true) << first.out;
  EXPECT_EQ((*j)["changed"], true);
  EXPECT_EQ((*j)["version"], "0.8.4");
  EXPECT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_EQ(std::count(first.out.begin(), first.out.end(), '\n'), 1);  // one JSON line, no tip

  auto second = parse_lenient(service({"install", "--json", "--port", "0"}).out);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["changed"], false);
  EXPECT_EQ((*second)["answering"], true);
  EXPECT_EQ(test::read_text(state / "restarts"), "x\n");  // no second restart

  // Without --json the report comes first, the tip after it.
  auto plain = service({"install", "--port", "0"});
  EXPECT_EQ(plain.code, 0) << plain.out << plain.err;
  const std::size_t report = plain.out.find("installed:");
  const std::size_t tip = plain.out.find("On a server, `loginctl enable-linger $USER` keeps it running");
  ASSERT_NE(report, std::string::npos) << plain.out;
  ASSERT_NE(tip, std::string::npos) << plain.out;
  EXPECT_LT(report, tip) << plain.out;
  EXPECT_TRUE(plain.out.ends_with("while you are logged out.\n")) << plain.out;

  auto status = service({"status"});
  EXPECT_NE(status.out.find("running:   yes, pid "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("url:       http://127.0.0.1:"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("not answering"), std::string::npos) << status.out;

  auto gone = service({"uninstall"});
  EXPECT_EQ(gone.code, 0);
  EXPECT_FALSE(fs::exists(unit()));
}

// What the service writes holds session titles, folders and machine
// names: each file it makes and writes is the person's alone (0600, each
// folder 0700), the log the manager made under its own umask too.
TEST_F(ServiceCommand, EveryFileTheServiceMakesIsThePersonsAlone) {
  auto installed = parse_lenient(service({"install", "--json", "--port", "0"}).out);
  ASSERT_TRUE(installed);
  ASSERT_EQ((*installed)["answering"], true) << dump_compact(*installed);
  EXPECT_NE(test::read_text(unit()).find("\nUMask=0077\n"), std::string::npos);
  EXPECT_EQ(service({"uninstall"}).code, 0);  // the host stopped: what it wrote is on disk
  ASSERT_TRUE(fs::is_regular_file(data / "logs" / "host.log"));
  std::size_t files = 0;
  EXPECT_EQ(test::file_mode(data), 0700u);
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    if (e.is_symlink()) continue;
    if (e.is_directory()) {
      EXPECT_EQ(test::file_mode(e.path()), 0700u) << e.path();
    } else {
      ++files;
      EXPECT_EQ(test::file_mode(e.path()), 0600u) << e.path();
    }
  }
  EXPECT_GT(files, 3u);
}

// Without PELORCAST_DATA_DIR the install looks for the host's runtime.json
// under its own home, and the manager starts the host with another (the
// person's own, from the password database): the unit names the data
// folder, so the host it starts on a port of its own choosing is found
// there, answering.
TEST_F(ServiceCommand, InstallOnPortZeroFindsThePortTheHostTook) {
  const fs::path manager_home = t / "manager-home";
  fs::create_directories(manager_home);
  flag("manager-home", manager_home.string());
  const std::map<std::string, std::string> no_data_dir{{"PELORCAST_DATA_DIR", ""}};
  auto r = service({"install", "--json", "--port", "0"}, no_data_dir);
  auto j = parse_lenient(r.out);
  ASSERT_TRUE(j) << r.out << r.err;
  EXPECT_EQ((*j)["problem"], nullptr) << r.out;
  EXPECT_EQ((*j)["answering"], true) << r.out;
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  const fs::path own = t / ".ambrodyn" / "pelorcast";
  EXPECT_NE(test::read_text(unit()).find("Environment=\"PELORCAST_DATA_DIR=" + own.string() + "\""), std::string::npos);
  auto runtime = parse_lenient(test::read_text(own / "runtime.json"));
  ASSERT_TRUE(runtime);
  EXPECT_NE((*runtime)["port"], 0);
  EXPECT_EQ((*j)["url"], "http://127.0.0.1:" + std::to_string((*runtime)["port"].get<int>()) + "/");
  EXPECT_FALSE(fs::exists(manager_home / ".ambrodyn"));
  EXPECT_EQ(service({"uninstall"}, no_data_dir).code, 0);
}

}  // namespace
}  // namespace ax
