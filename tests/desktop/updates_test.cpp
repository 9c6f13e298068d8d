#include "updates.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "common/digest.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "desktop_doubles.hpp"
#include "minisign.hpp"
#include "support/test_support.hpp"
#include "update_rig.hpp"
#include "window_actions.hpp"

namespace ax::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using doubles::HostInput;
using doubles::SigningKey;
using doubles::TestApp;

constexpr std::string_view kRefused = "The update was refused: it isn't signed with Pelorcast's key. Nothing was installed.";

// Equal whatever the order of their keys (the lines to the host are
// written with sorted keys).
bool same(const Json& a, const Json& b) { return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump()); }

// Returns a copy made under the lock, because an install may be changing the status on another
// thread.
Json status_of(App& app) {
  std::lock_guard lock(app.updates.mu);
  return app.updates.status;
}

// Statuses the app sent the host, in order, once the newest has come
// through the pipe.
std::vector<Json> statuses(App& app, HostInput& input) {
  // Lines reach the input some time after the app's status changes, so the list is rebuilt every
  // 10 ms until its last entry equals the current status. After about 10 seconds it returns what
  // has arrived, and the caller's own checks then fail.
  std::vector<Json> out;
  for (int i = 0; i < 1000; ++i) {
    out.clear();
    for (const auto& line : input.lines()) {
      if (!line.starts_with("VQ_SHELL ")) continue;
      auto value = parse_lenient(line.substr(9));
      if (value && value->value("op", "") == "update") out.push_back((*value)["update"]);
    }
    if (!out.empty() && same(out.back(), status_of(app))) break;
    std::this_thread::sleep_for(10ms);
  }
  return out;
}

// Reduces the statuses to the distinct progress values of the download: other states are skipped,
// and so is a value equal to the one before it.
std::vector<Json> progress_reports(App& app, HostInput& input) {
  std::vector<Json> out;
  Json last;
  for (const auto& s : statuses(app, input)) {
    if (s.value("state", "") != "downloading") continue;
    if (s["progress"] != last) out.push_back(s["progress"]);
    last = s["progress"];
  }
  return out;
}

// An app of the Debian package with the stand-in site, a signing key, the
// stand-in pkexec on PATH and a temporary folder of its own.
struct Rig {
  // The folder is declared first because the site, the key and the app are built from its path;
  // members are destroyed in reverse order, so it also goes last.
  test::TempDir dir;
  test::DownloadSite site{dir.path()};
  SigningKey key{dir / "key"};
  TestApp t{dir.path()};
  HostInput input{*t.app};
  fs::path pkexec_log = dir / "pkexec.log";
  fs::path tmp = dir / "tmp";
  // Raised by the restart callback, so a finished install leaves the test process running.
  int restarts = 0;

  // Member initialisers run before the constructor's body, so this holds the value from before
  // TMPDIR is changed.
  std::optional<std::string> old_tmp = read_env("TMPDIR");

  // "deb" stands for a copy installed from the Debian package; an empty kind stands for a build
  // folder copy, which may not install.
  explicit Rig(std::string kind = "deb") {
    fs::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::setenv("FAKE_PKEXEC_LOG", pkexec_log.c_str(), 1);
    ::unsetenv("FAKE_PKEXEC_CODE");
    std::string path = std::string(AX_DESKTOP_FAKES) + "/pkexec:" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    UpdateSettings s;
    s.site = "127.0.0.1:" + std::to_string(site.port());
    s.public_key = key.setting;
    s.package_kind = std::move(kind);
    // The releases in these tests are placed around this version: 0.9.0 is newer and 0.8.3 is
    // older.
    s.current = "0.8.4";
    // Keeps the stalled download short; the message shown to the person still speaks of 2 minutes.
    s.stall_limit = 2s;
    t.app->updates.configure(s);
    // The callback holds a pointer to this Rig, so a Rig must stay where it was built.
    t.app->updates.restart = [this] { ++restarts; };
  }
  ~Rig() {
    if (old_tmp) {
      ::setenv("TMPDIR", old_tmp->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  fs::path package(const std::string& version, std::size_t size = 20'000, bool exact = false) {
    return doubles::make_package(dir / "built", version, size, exact);
  }
  // Takes the signature as given, so a test can publish a package with one that does not match.
  void release(const std::string& version, const fs::path& package, const std::string& signature) {
    doubles::publish(site, version, package, signature);
  }
  // A release of `version` signed as being of `version`.
  fs::path release(const std::string& version, std::size_t size = 20'000, bool exact = false) {
    auto p = package(version, size, exact);
    release(version, p, key.sign(p, "timestamp:1798800000\tfile:" + p.filename().string() + "\tversion:" + version));
    return p;
  }
  std::string pkexec_calls() { return fs::exists(pkexec_log) ? test::read_text(pkexec_log) : std::string(); }
  // True if anything remains in the temporary folder, where the app makes its private download
  // folder.
  bool leftovers() { return !fs::is_empty(tmp); }
};

TEST(Minisign, VerifiesTheFileTheKeyAndTheTrustedComment) {
  test::TempDir dir;
  SigningKey mine(dir / "mine"), other(dir / "other");
  auto key = read_minisign_key(mine.setting);
  ASSERT_TRUE(key);
  fs::path file = dir / "file";
  test::write_text(file, "the package bytes");
  // The same bytes are signed in both of minisign's forms, over a digest and directly, and the
  // verifier has to take both.
  std::string hashed = mine.sign(file, "version:0.9.0");
  std::string legacy = mine.sign(file, "version:0.9.1", true);
  std::string foreign = other.sign(file, "version:0.9.0");

  // A failed verification becomes "x" and so shows as a plain mismatch.
  EXPECT_EQ(verify_minisign_file(file, hashed, *key).value_or("x"), "version:0.9.0");
  // The manifest carries the signature in base64, so that form has to work as well as the file's
  // own text.
  EXPECT_EQ(verify_minisign_file(file, base64_encode(as_bytes(hashed)), *key).value_or("x"), "version:0.9.0");
  EXPECT_EQ(verify_minisign_file(file, legacy, *key).value_or("x"), "version:0.9.1");

  // A signature file has four lines: a comment, the signature of the file, the trusted comment and
  // a signature that covers that comment. Only the third is replaced here, so the file's signature
  // still matches and the refusal must come from the fourth.
  auto lines = split_keeping_empty(hashed, '\n');
  std::string retitled = std::string(lines[0]) + "\n" + std::string(lines[1]) + "\ntrusted comment: version:9.9.9\n" +
                         std::string(lines[3]) + "\n";
  struct Case {
    const char* what;
    std::string signature;
  } bad[] = {{"another key", foreign},
             {"a changed trusted comment", retitled},
             {"not base64", "%%%not base64%%%"},
             {"empty", ""}};
  for (const auto& c : bad) {
    auto r = verify_minisign_file(file, c.signature, *key);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, "bad_signature") << c.what;
  }
  test::write_text(file, "the package bytes, changed");
  EXPECT_FALSE(verify_minisign_file(file, hashed, *key));
  EXPECT_FALSE(verify_minisign_file(file, legacy, *key));

  EXPECT_EQ(signed_version("timestamp:1\tfile:a.deb\tversion:0.9.0"), "0.9.0");
  // A blank ends the version just as a tab does.
  EXPECT_EQ(signed_version("version:1.0.0 pelorcast"), "1.0.0");
  // A missing version is reported as nullopt, which lets the installer refuse with a message of
  // its own.
  EXPECT_EQ(signed_version("timestamp:1\tfile:a.deb"), std::nullopt);
  EXPECT_FALSE(read_minisign_key("not a key"));
  EXPECT_TRUE(read_minisign_key(test::read_text(dir / "mine" / "key.pub"))) << "the file's own text";
}

TEST(Updates, ACheckFindsTheReleaseKeepsItWhenTheSiteFailsAndSaysCurrentForAnOlderOne) {
  Rig rig;
  Json first = status_of(*rig.t.app);
  EXPECT_EQ(first, (Json{{"supported", true}, {"state", "idle"}, {"current", "0.8.4"}, {"installable", true}, {"why", nullptr}}));

  // Nothing published yet: the site answers 404.
  Json failed = check_for_update(*rig.t.app);
  // With no release known, a failed check makes the state "failed"; further down, once 0.9.0 is
  // pending, the same failure leaves the state "available" and only fills in the error.
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["error"], "127.0.0.1 can't be reached right now; Pelorcast looks again later.");

  rig.release("0.9.0");
  Json found = check_for_update(*rig.t.app);
  EXPECT_EQ(found["state"], "available");
  EXPECT_EQ(found["error"], nullptr);
  EXPECT_EQ(found["version"], "0.9.0");
  EXPECT_EQ(found["notes"], "Faster start.");
  EXPECT_EQ(found["date"], "2027-01-01T12:00:00Z");
  EXPECT_TRUE(found["checkedAt"].is_number_integer());
  auto sent = statuses(*rig.t.app, rig.input);
  ASSERT_GE(sent.size(), 4u);
  // The failed check accounts for the first two statuses, so index 2 is where the second check
  // begins.
  EXPECT_EQ(sent[2]["state"], "checking");
  EXPECT_TRUE(same(sent.back(), found));
  auto asked = rig.site.requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back()["path"], "/downloads/pelorcast/latest.json");

  // The site fails now: the release found stays.
  rig.site.set_rules(Json{{"latest.json", {{"mode", "status"}, {"status", 500}}}});
  Json kept = check_for_update(*rig.t.app);
  EXPECT_EQ(kept["state"], "available");
  EXPECT_EQ(kept["version"], "0.9.0");
  EXPECT_EQ(kept["error"], "127.0.0.1 can't be reached right now; Pelorcast looks again later.");

  // A manifest that is not one, then one with nothing for this computer.
  rig.site.set_rules(Json::object());
  fs::path manifest = rig.site.root() / "downloads" / "pelorcast" / "latest.json";
  // The first text is not JSON, the second has 1,048,576 characters of notes and names no
  // platform, and the third offers only Windows. All three must give the same message.
  for (std::string text : {std::string("not json"), "{\"version\":\"0.9.2\",\"notes\":\"" + std::string(1u << 20, 'n') + "\"}", dump_compact(Json{{"version", "0.9.1"}, {"platforms", {{"windows-x86_64", {{"url", "https://x"}, {"signature", "s"}}}}}})}) {
    test::write_text(manifest, text);
    Json none = check_for_update(*rig.t.app);
    EXPECT_EQ(none["error"], "There is no update for this computer's system yet.") << text;
  }

  // An older release: nothing pending, and install says so.
  test::write_text(manifest, dump_compact(Json{{"version", "0.8.3"}}));
  // 0.8.3 is below the running 0.8.4, so the 0.9.0 that was pending is dropped along with its
  // notes and the old error. The manifest lists no platforms, which does not matter when there is
  // nothing to offer.
  Json current = check_for_update(*rig.t.app);
  EXPECT_EQ(current["state"], "current");
  EXPECT_EQ(current["version"], nullptr);
  EXPECT_EQ(current["notes"], nullptr);
  EXPECT_EQ(current["error"], nullptr);
  AppShellOps ops(*rig.t.app);
  EXPECT_EQ(ops.answer("update-install", Json::object()), (Json{{"error", "No update to install: check again."}}));
}

TEST(Updates, InstallsATenMillionBytePackageWithFiftyProgressStepsThenRestarts) {
  Rig rig;
  // The exact size makes the expected step a round number: 10,000,000 / 50 = 200,000 bytes.
  fs::path package = rig.release("0.9.0", 10'000'000, true);
  const std::uint64_t size = fs::file_size(package);
  EXPECT_EQ(size, 10'000'000u) << "the package could not be made exactly 10,000,000 bytes";
  ASSERT_EQ(check_for_update(*rig.t.app)["state"], "available");

  // install_update returns only when the work is done, unlike start_update_install, so the results
  // can be checked straight away.
  EXPECT_EQ(install_update(*rig.t.app), (Json{{"ok", true}}));
  auto reports = progress_reports(*rig.t.app, rig.input);
  ASSERT_GE(reports.size(), 3u);
  // The first report is sent before the site has told the size, so its total is null.
  EXPECT_EQ(reports.front(), (Json{{"done", 0}, {"total", nullptr}}));
  const std::uint64_t step = size / 50;
  std::uint64_t last = 0;
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i]["total"], size);
    std::uint64_t done = reports[i]["done"].get<std::uint64_t>();
    // The last report is exempt because it marks the end of the file and may follow the one before
    // it by less than a step.
    if (i + 1 < reports.size()) {
      EXPECT_GE(done - last, step) << "report " << i;
    }
    last = done;
  }
  EXPECT_EQ(reports.back()["done"], size) << "the last report is at exactly the end";

  auto sent = statuses(*rig.t.app, rig.input);
  std::vector<std::string> states;
  for (const auto& s : sent) {
    // Progress reports repeat the state "downloading" many times, so neighbours that are equal are
    // folded into one.
    if (states.empty() || states.back() != s["state"]) states.push_back(s["state"]);
  }
  EXPECT_EQ(std::vector<std::string>(states.end() - 3, states.end()),
            (std::vector<std::string>{"downloading", "installing", "restarting"}));
  EXPECT_EQ(sent.back()["progress"]["done"], size) << "the progress keeps its last value";
  EXPECT_EQ(rig.restarts, 1);

  // pkexec ran dpkg on the exact bytes that were signed, in a private
  // folder that is gone now.
  const std::string log = rig.pkexec_calls();
  auto calls = split_keeping_empty(log, '\n');
  // The log's single line ends in a newline, so splitting gives that line and an empty piece: two
  // parts for one call.
  ASSERT_EQ(calls.size(), 2u) << log;
  auto args = split_keeping_empty(calls[0], '\t');
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "dpkg");
  EXPECT_EQ(args[1], "-i");
  fs::path installed{std::string(args[2])};
  // The package sits in a folder of its own directly under the temporary folder, so its
  // grandparent is that folder.
  EXPECT_EQ(installed.parent_path().parent_path(), rig.tmp);
  // The downloaded file is gone by now, so the digest in the log is the evidence of which bytes
  // dpkg was given.
  EXPECT_EQ(args[3], sha256_file(package).value());
  EXPECT_FALSE(rig.leftovers());

  // While restarting nothing else starts.
  EXPECT_EQ(start_update_install(*rig.t.app), (Json{{"error", "The update is being installed."}}));
  // A check made at this point returns the current status and does not replace it.
  EXPECT_EQ(check_for_update(*rig.t.app)["state"], "restarting");
}

TEST(Updates, RefusedPackagesAndAStalledDownloadInstallNothing) {
  // The cases fill these fields by position, with the expected text in the middle, so a new field
  // belongs at the end or every row has to change.
  struct Case {
    const char* what;
    std::string version_signed;  // "" for no version field
    bool foreign_key = false;
    bool key_missing = false;
    bool stall = false;
    std::string text;
    bool not_a_deb = false;
    bool plain_http = false;
    bool gone = false;
  } cases[] = {
      {"another key", "0.9.0", true, false, false, std::string(kRefused)},
      {"no key set", "0.9.0", false, true, false, std::string(kRefused)},
      {"signed for another version", "0.9.9", false, false, false,
       "The update was refused: it was signed for 0.9.9, not the 0.9.0 it claims to be. Nothing was installed."},
      {"no version signed", "", false, false, false,
       "The update was refused: its signature doesn't say which version it is. Nothing was installed."},
      {"a stalled download", "0.9.0", false, false, true,
       "The download stopped: nothing came from 127.0.0.1 for 2 minutes. Nothing was installed \u2014 try again."},
      {"not a Debian package", "0.9.0", false, false, false,
       "The update isn't in the format this installation takes (reinstall Pelorcast from 127.0.0.1).", true},
      {"a plain http address elsewhere", "0.9.0", false, false, false,
       "The update's download address isn't a secure (https) one. Nothing was installed.", false, true},
      {"a package the site no longer has", "0.9.0", false, false, false,
       "127.0.0.1 can't be reached right now; Pelorcast looks again later.", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    // Large enough that the stalled case, which stops after 100,000 bytes, stops in the middle of
    // the file.
    fs::path package = rig.package("0.9.0", 400'000);
    if (c.not_a_deb) {
      package = rig.dir / "pelorcast-0.9.0.tar";
      // This file gets a valid signature for the right version, so only the check of the package
      // format can refuse it.
      test::write_text(package, std::string(400'000, 'x'));
    }
    std::string trusted = "timestamp:1798800000" + (c.version_signed.empty() ? "" : "\tversion:" + c.version_signed);
    std::string signature = c.foreign_key ? SigningKey(rig.dir / "other").sign(package, trusted)
                                          : rig.key.sign(package, trusted);
    rig.release("0.9.0", package, signature);
    if (c.plain_http) {
      fs::path manifest = rig.site.root() / "downloads" / "pelorcast" / "latest.json";
      // Only the address in the manifest changes. Plain http is accepted for the loopback site the
      // other cases use, but not for another host.
      test::write_text(manifest, replace_all(test::read_text(manifest), "http://127.0.0.1:", "http://example.test:"));
    }
    if (c.key_missing) {
      UpdateSettings s = rig.t.app->updates.settings;
      s.public_key.clear();
      rig.t.app->updates.configure(s);
    }
    if (c.stall) rig.site.set_rules(Json{{package.filename().string(), {{"mode", "stall"}, {"bytes", 100'000}}}});
    if (c.gone) rig.site.set_rules(Json{{package.filename().string(), {{"mode", "status"}, {"status", 404}}}});
    // A check does not judge the signature, the key, the address or the file behind it: every one
    // of these releases is offered, and the refusal comes at the install.
    ASSERT_EQ(check_for_update(*rig.t.app)["state"], "available");

    EXPECT_EQ(install_update(*rig.t.app), (Json{{"error", c.text}}));
    Json now = status_of(*rig.t.app);
    EXPECT_EQ(now["state"], "failed");
    // The person reads the reason in the status and the caller gets it as the answer, so both must
    // hold the same text.
    EXPECT_EQ(now["error"], c.text);
    EXPECT_EQ(now["progress"], nullptr);
    EXPECT_EQ(now["version"], "0.9.0") << "the release stays pending";
    EXPECT_TRUE(same(statuses(*rig.t.app, rig.input).back(), now));
    EXPECT_EQ(rig.pkexec_calls(), "") << "nothing was installed";
    EXPECT_FALSE(rig.leftovers()) << "the private folder is gone";
    // If this flag stayed set after a failure, the next attempt would be turned away as already
    // being installed.
    EXPECT_FALSE(rig.t.app->updates.installing.load());
    EXPECT_EQ(rig.restarts, 0);
  }
}

TEST(Updates, ACancelledPasswordPromptFailsAndMayBeTriedAgain) {
  Rig rig;
  rig.release("0.9.0");
  check_for_update(*rig.t.app);
  ::setenv("FAKE_PKEXEC_CODE", "126", 1);
  EXPECT_EQ(install_update(*rig.t.app),
            (Json{{"error", "The update wasn't installed: the system's password prompt was cancelled or failed."}}));
  EXPECT_FALSE(rig.leftovers());
  ::unsetenv("FAKE_PKEXEC_CODE");
  // No new check is needed, because the failed install left the release pending.
  EXPECT_EQ(install_update(*rig.t.app), (Json{{"ok", true}}));
  // Two logged calls and the empty piece after the last newline make three, so the cancelled
  // attempt had reached pkexec too.
  EXPECT_EQ(split_keeping_empty(rig.pkexec_calls(), '\n').size(), 3u);
}

TEST(Updates, ADownloadWithoutASizeReportsEveryMebibyteAndRequestsWaitForIt) {
  Rig rig;
  fs::path package = rig.release("0.9.0", 3'500'000);
  const std::uint64_t size = fs::file_size(package);
  // Slowly and without a Content-Length, so the requests below come while
  // it runs.
  rig.site.set_rules(Json{{package.filename().string(), {{"mode", "drip"}, {"bytes", 262'144}, {"ms", 150}}}});
  check_for_update(*rig.t.app);
  AppShellOps ops(*rig.t.app);
  // The operation answers at once and the download goes on in the background, which is what allows
  // the requests below to meet it.
  EXPECT_EQ(ops.answer("update-install", Json::object()), (Json{{"started", true}}));
  auto downloading = [&] {
    Json s = status_of(*rig.t.app);
    // The state is tested first because the progress is null in other states and has no number to
    // read.
    return s["state"] == "downloading" && s["progress"]["done"].get<std::uint64_t>() > 0;
  };
  for (int i = 0; i < 600 && !downloading(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(downloading());
  EXPECT_EQ(ops.answer("update-install", Json::object()), (Json{{"error", "The update is being installed."}}));
  Json during = check_for_update(*rig.t.app);
  EXPECT_EQ(during["state"], "downloading") << "a check leaves the download alone";
  auto answered = ops.answer("update-check", Json::object());
  EXPECT_EQ(answered["update"]["state"], "downloading");

  // Allows up to a minute, 3000 times 20 ms, for the slow download and the install to end.
  for (int i = 0; i < 3000 && status_of(*rig.t.app)["state"] != "restarting"; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(status_of(*rig.t.app)["state"], "restarting") << status_of(*rig.t.app).dump();
  // Pieces do not end on the mebibyte: each report is the first piece at
  // least 1,048,576 bytes past the last one.
  auto reports = progress_reports(*rig.t.app, rig.input);
  // About 3,500,000 bytes hold 3 whole mebibytes, so with the report at 0 there are at most 4.
  // Each report may overshoot its mebibyte, which can use up the last one, so 3 are enough.
  ASSERT_GE(reports.size(), 1 + size / 1'048'576 - 1) << Json(reports).dump();
  EXPECT_LE(reports.size(), 1 + size / 1'048'576) << Json(reports).dump();
  std::uint64_t last = 0;
  for (std::size_t i = 1; i < reports.size(); ++i) {
    // The site never gives a size in this mode, so the total stays null to the end.
    EXPECT_EQ(reports[i]["total"], nullptr);
    std::uint64_t done = reports[i]["done"].get<std::uint64_t>();
    EXPECT_GE(done - last, 1'048'576u);
    last = done;
  }
}

TEST(Updates, ABuildFolderCopyChecksButNeverInstalls) {
  Rig rig("");
  Json first = status_of(*rig.t.app);
  EXPECT_EQ(first["installable"], false);
  EXPECT_EQ(first["why"], std::string(kNotInstalled));
  rig.release("0.9.0");
  AppShellOps ops(*rig.t.app);
  EXPECT_EQ(ops.answer("update-check", Json::object())["update"]["state"], "available");
  // Both ways in refuse with the same reason, the shell operation here and the direct call after
  // it.
  EXPECT_EQ(ops.answer("update-install", Json::object()), (Json{{"error", std::string(kNotInstalled)}}));
  EXPECT_EQ(install_update(*rig.t.app), (Json{{"error", std::string(kNotInstalled)}}));
  // Being refused is not a failed install, so the release is still shown as available.
  EXPECT_EQ(status_of(*rig.t.app)["state"], "available");
  EXPECT_EQ(rig.pkexec_calls(), "");
}

// The daily check with a clock and sleeps of the test's own: a check when
// none was made, none when the last is 23 hours old, one at 24 hours.
TEST(Updates, TheDailyCheckRunsWhenTheLastIsADayOld) {
  for (bool build_folder : {false, true}) {
    SCOPED_TRACE(build_folder ? "build folder" : "installed");
    Rig rig(build_folder ? "" : "deb");
    rig.release("0.9.0");
    // update_loop does not return by itself here; throwing this from the fourth sleep ends it.
    struct Stop {};
    std::atomic<std::int64_t> clock{1'800'000'000'000};
    std::vector<std::chrono::milliseconds> sleeps;
    std::vector<std::size_t> checks_at_wake;
    auto checks = [&] {
      std::size_t n = 0;
      // Each request for the manifest counts as one check, since the comparison adds 1 or 0.
      for (const auto& r : rig.site.requests()) n += r["path"] == "/downloads/pelorcast/latest.json";
      return n;
    };
    rig.t.app->updates.now_ms = [&] { return clock.load(); };
    rig.t.app->updates.sleep = [&](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      // The count is taken as a sleep begins, before the clock moves, so each entry shows the
      // checks made up to that sleep.
      checks_at_wake.push_back(checks());
      // The first check follows the 5-second sleep. The second sleep makes it 23 hours old, which
      // brings no check; the third adds an hour, and at exactly 24 hours the second check runs.
      if (sleeps.size() == 2) clock += 23 * 3'600'000;
      if (sleeps.size() == 3) clock += 3'600'000;
      if (sleeps.size() == 4) throw Stop{};
    };
    // The loop is given only a weak pointer, so the Rig's own reference is what keeps the app
    // alive while it runs.
    std::weak_ptr<App> app = rig.t.app;
    EXPECT_THROW(update_loop(app), Stop);
    // The sleeps are the same for both kinds of copy: 5 seconds at the start, then an hour each
    // time. Only the checks between them differ.
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{5s, 3600s, 3600s, 3600s}));
    if (build_folder) {
      EXPECT_EQ(checks_at_wake, (std::vector<std::size_t>{0, 0, 0, 0})) << "a build folder never checks by itself";
    } else {
      EXPECT_EQ(checks_at_wake, (std::vector<std::size_t>{0, 1, 1, 2}));
    }
  }
}

}  // namespace
}  // namespace ax::desktop
