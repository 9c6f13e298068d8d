// The built `pelorcast` updating itself under a virtual display: the real
// ax-host asking it to check the stand-in download site, and the program
// with the Debian package's mark installing a release through the
// stand-in pkexec and starting again.
#include <gtest/gtest.h>

#include <thread>

#include "common/digest.hpp"
#include "common/json.hpp"
#include "desktop_session.hpp"
#include "support/test_support.hpp"
#include "update_rig.hpp"
#include "updates.hpp"

namespace ax::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using doubles::DesktopSession;
using doubles::SigningKey;

const fs::path kFakes = fs::path(AX_DESKTOP_FAKES);

std::map<std::string, std::string> update_env(const test::DownloadSite& site, const SigningKey& key) {
  return {{"PELORCAST_UPDATE_SITE", "127.0.0.1:" + std::to_string(site.port())},
          {"PELORCAST_UPDATE_KEY", key.setting},
          {"PATH", (kFakes / "pkexec").string() + ":" + std::string(std::getenv("PATH"))}};
}

// Goes the whole way round: an HTTP request to the real host, a shell line to the app, the app's
// request to the download site, and the answer back through the host. A copy run from a build
// folder may find a release but must refuse to install it.
TEST(DesktopUpdate, TheRealHostAsksTheAppToCheckAndABuildFolderCopyWontInstall) {
  SKIP_WITHOUT_DISPLAY();
  test::TempDir work;
  test::DownloadSite site(work / "site-dir");
  SigningKey key(work / "key");
  // The version must stay above the one the built program reports, or the check would answer
  // "current" instead of "available".
  auto package = doubles::make_package(work / "built", "0.9.0", 20'000);
  doubles::publish(site, "0.9.0", package, key.sign(package, "version:0.9.0"));
  fs::create_directories(work / "ui");
  test::write_text(work / "ui" / "index.html", "<!doctype html><title>Fixture</title>\n");
  const fs::path data = work / "data";
  auto env = update_env(site, key);
  // merge keeps a value already present under the same key, so what update_env set would win over
  // an entry repeated here.
  env.merge(std::map<std::string, std::string>{{"PELORCAST_DEV_ROOT", work.path().string()},
                                               {"PELORCAST_HOST_BIN", (kFakes / "host").string()},
                                               {"FAKE_HOST_EXEC", test::host_binary().string()},
                                               {"FAKE_HOST_PORT", "0"},
                                               {"PELORCAST_DATA_DIR", data.string()},
                                               {"PELORCAST_LOG_PAGES", "1"},
                                               {"PELORCAST_NO_BROWSER", "1"}});
  DesktopSession app(work.path(), env);
  // The window showing the host's address means the host is up, so runtime.json and host.json are
  // read only after this.
  ASSERT_TRUE(app.wait_err("window main shows http://127.0.0.1:")) << app.err();
  auto runtime = parse_lenient(test::read_text(data / "runtime.json"));
  ASSERT_TRUE(runtime);
  // The host is started with port 0, so the port in use has to be read from its runtime file.
  auto port = std::uint16_t(runtime->value("port", 0));
  auto token = parse_lenient(test::read_text(data / "host.json"))->value("token", "");
  const std::string auth = "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n";

  // The answer comes only after the app has asked the download site, hence the long limit.
  auto checked = test::http_request(port, "POST", "/api/app/update/check", "{}", auth, 150s);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->status, 200) << checked->body;
  auto status = parse_lenient(checked->body).value_or(Json());
  EXPECT_EQ(status["state"], "available") << checked->body;
  EXPECT_EQ(status["version"], "0.9.0");
  EXPECT_EQ(status["installable"], false);
  EXPECT_EQ(status["why"], std::string(kNotInstalled));

  auto install = test::http_request(port, "POST", "/api/app/update/install", "{}", auth, 60s);
  ASSERT_TRUE(install);
  // The refusal reaches the HTTP caller as a 409 that carries the same reason as "why" in the
  // status.
  EXPECT_EQ(install->status, 409);
  EXPECT_NE(install->body.find(std::string(kNotInstalled)), std::string::npos) << install->body;
  EXPECT_FALSE(fs::exists(work / "pkexec.log"));
  EXPECT_EQ(app.quit(), 0);
}

TEST(DesktopUpdate, TheInstalledProgramInstallsAReleaseAndStartsAgain) {
  SKIP_WITHOUT_DISPLAY();
  if (doubles::marked_pelorcast_binary().empty()) GTEST_SKIP() << "the marked program was not built";
  test::TempDir work;
  test::DownloadSite site(work / "site-dir");
  SigningKey key(work / "key");
  auto package = doubles::make_package(work / "built", "0.9.0", 300'000);
  // The signed comment is a list of fields separated by tabs, and its version has to equal the one
  // the manifest offers or the install is refused.
  doubles::publish(site, "0.9.0", package, key.sign(package, "timestamp:1798800000\tversion:0.9.0"));
  test::write_text(work / "script",
                   "ready http://127.0.0.1:9/?t=x\n"
                   "once " + (work / "started").string() + "\n"
                   "out PELORCAST_SHELL {\"op\":\"update-check\",\"id\":\"s1\"}\n"
                   "wait-input \"re\":\"s1\"\n"
                   "out PELORCAST_SHELL {\"op\":\"update-install\",\"id\":\"s2\"}\n"
                   "wait-input \"state\":\"restarting\"\n");
  auto env = update_env(site, key);
  // The host's input from both starts has to end up in one record, because the test looks for what
  // the second start says after what the first one said. TMPDIR points into the work folder so
  // that the path given to dpkg can be checked below.
  env.merge(std::map<std::string, std::string>{{"PELORCAST_BIN", doubles::marked_pelorcast_binary()},
                                               {"PELORCAST_DEV_ROOT", work.path().string()},
                                               {"PELORCAST_HOST_BIN", (kFakes / "host").string()},
                                               {"PELORCAST_DATA_DIR", (work / "data").string()},
                                               {"FAKE_HOST_SCRIPT", (work / "script").string()},
                                               {"FAKE_HOST_RECORD", (work / "host-input").string()},
                                               {"FAKE_HOST_APPEND", "1"},
                                               {"FAKE_PKEXEC_LOG", (work / "pkexec.log").string()},
                                               {"TMPDIR", work.path().string()}});
  DesktopSession app(work.path(), env);
  ASSERT_TRUE(app.wait_err("Pelorcast starts again to finish its update")) << app.err();

  // The second start's host hears the fresh status: "idle" again.
  auto restarted = [&] {
    std::string input = test::read_text(work / "host-input");
    // An "idle" from before the restart must not count, so the second search begins where
    // "restarting" was found.
    auto at = input.find("\"state\":\"restarting\"");
    return at != std::string::npos && input.find("\"state\":\"idle\"", at) != std::string::npos;
  };
  // Waits up to a minute (1200 times 50 ms) and stops as soon as the second start has reported.
  for (int i = 0; i < 1200 && !restarted(); ++i) std::this_thread::sleep_for(50ms);
  std::string input = test::read_text(work / "host-input");
  EXPECT_TRUE(restarted()) << input << app.err();
  // These substrings rely on the lines being written with sorted keys, which puts "re" ahead of
  // "update" and "started".
  EXPECT_NE(input.find("\"re\":\"s1\",\"update\":{"), std::string::npos) << input;
  EXPECT_NE(input.find("{\"re\":\"s2\",\"started\":true}"), std::string::npos) << input;
  EXPECT_NE(input.find("\"progress\":{\"done\":" + std::to_string(fs::file_size(package))), std::string::npos);

  std::string calls = test::read_text(work / "pkexec.log");
  EXPECT_TRUE(calls.starts_with("dpkg\t-i\t" + work.path().string() + "/pelorcast-update-")) << calls;
  // The last field of the logged call is the digest of the file dpkg was given; it must be that of
  // the package that was signed.
  EXPECT_NE(calls.find("\t" + sha256_file(package).value() + "\n"), std::string::npos) << calls;
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1) << "the restarted app installs nothing more";
  EXPECT_EQ(app.quit(), 0);
}

}  // namespace
}  // namespace ax::desktop
