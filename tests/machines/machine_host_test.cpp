/*
 * Checks how a machine gets its ax-host: naming its system, finding or compressing a build,
 * copying it over, and starting or reusing the host there. Small parser and build cases come
 * first, then runs against scripted ssh and scp programs, then runs against a loopback ssh server.
 * FakeMachine points environment variables at a temporary folder holding the script and the call
 * log, so it must outlive the prepare call that depends on them. The script rules answer remote
 * commands by matching text, and the log lets a test count what was asked. Expected sentences are
 * compared word for word, so changing a message in the code under test means changing it here.
 */
#include "machines/machine_host.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "common/digest.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "support/host_process.hpp"
#include "support/helper_binary.hpp"
#include "support/loopback_sshd.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

TEST(MachineHostParts, SystemsAndServiceWarnings) {
  struct Sys {
    const char* text;
    std::optional<MachineSystem> want;
  };
  // Matching ignores case and surrounding whitespace, and folds aliases: "LINUX AMD64\n" gives
  // linux and x64, aarch64 gives arm64. Both words are needed, so "Linux" alone gives nothing, as
  // do an unsupported system and an unsupported processor.
  const std::vector<Sys> systems = {
      {"Linux x86_64", MachineSystem{"linux", "x64"}},   {"Linux aarch64", MachineSystem{"linux", "arm64"}},
      {"Darwin arm64", MachineSystem{"darwin", "arm64"}}, {"LINUX AMD64\n", MachineSystem{"linux", "x64"}},
      {"FreeBSD amd64", std::nullopt},                   {"Linux", std::nullopt},
      {"Linux i686", std::nullopt},                      {"", std::nullopt},
  };
  for (const auto& s : systems) EXPECT_EQ(parse_machine_system(s.text), s.want) << s.text;

  struct Warn {
    const char* status;  // nullptr: none
    std::optional<std::string> want;
  };
  // The order of the decisions shows in these rows: noManager silences even a stated problem, and
  // a service that runs and answers gives no warning. The string "yes" is not the boolean true, so
  // that row counts as not answering and gets the general sentence. A stated problem is trimmed
  // and its inner runs of whitespace, newlines included, become single spaces.
  const std::vector<Warn> warnings = {
      {nullptr, std::nullopt},
      {R"({"noManager":true,"problem":"x"})", std::nullopt},
      {R"({"running":true,"answering":true})", std::nullopt},
      {R"({"running":true,"answering":"yes"})", "Pelorcast's service didn't start: it does not run."},
      {R"({"problem":"  systemctl\n  is   missing "})", "Pelorcast's service didn't start: systemctl is missing"},
  };
  for (const auto& w : warnings) {
    // A null entry stands for having no status at all and bypasses the parser, which the other
    // rows go through.
    auto status = w.status ? read_service_status(w.status) : std::nullopt;
    EXPECT_EQ(service_start_warning(status), w.want) << (w.status ? w.status : "none");
  }
  // Valid JSON that is not an object is no status.
  EXPECT_FALSE(read_service_status("[1]"));
  // Items of "lines" that are not strings are kept as their compact JSON text instead of being
  // dropped, so 2 becomes "2".
  EXPECT_EQ(read_service_status(R"({"lines":["a",2,{"b":1}]})")->lines,
            (std::vector<std::string>{"a", "2", R"({"b":1})"}));
}

// Compresses one file into another and returns the SHA-256 of the uncompressed source, not of the
// .gz, because that is the sum a build is identified by. The paths go into a shell command between
// single quotes, so they must not contain one themselves.
std::string gzip_file(const fs::path& from, const fs::path& to) {
  auto r = test::run_program({"sh", "-c", "gzip -1 -c '" + from.string() + "' > '" + to.string() + "'"});
  EXPECT_EQ(r.code, 0) << r.err;
  return sha256_hex(test::read_text(from));
}

// Walks through the places a build can come from: a ready .gz in the remote folder, a file there
// that can't be unpacked, no file at all, and the running program for its own system. The last
// case expects the test itself to run on linux-x64, since the remote folder holds no file for that
// system.
TEST(MachineHostParts, BuildsForEachSystem) {
  test::TempDir dir;
  ScopedEnv cache("PELORCAST_CACHE_DIR", (dir / "cache").string());
  fs::create_directories(dir / "remote");
  ScopedEnv remote("PELORCAST_REMOTE_DIR", (dir / "remote").string());
  test::write_text(dir / "arm", "an arm64 build");
  std::string arm_sha = gzip_file(dir / "arm", dir / "remote/ax-host-linux-arm64.gz");
  test::write_text(dir / "remote/ax-host-darwin-arm64.gz", "not gzip at all");

  auto arm = prepare_machine_blocking({"linux", "arm64"});
  ASSERT_TRUE(arm.has_value()) << arm.error().message;
  EXPECT_EQ(arm->path, dir / "remote/ax-host-linux-arm64.gz");
  EXPECT_EQ(arm->sha256, arm_sha);
  // The size is that of the compressed file, while the checksum above is that of its unpacked
  // content.
  EXPECT_EQ(arm->size, fs::file_size(dir / "remote/ax-host-linux-arm64.gz"));

  auto broken = prepare_machine_blocking({"darwin", "arm64"});
  ASSERT_FALSE(broken.has_value());
  // The error starts with the path, so the reader learns which file in the folder is broken.
  EXPECT_TRUE(broken.error().message.starts_with((dir / "remote/ax-host-darwin-arm64.gz").string() + ": "))
      << broken.error().message;

  auto none = prepare_machine_blocking({"darwin", "x64"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "This Pelorcast has no ax-host for darwin-x64.");

  // This program itself, compressed once into the cache.
  auto own = prepare_machine_blocking({"linux", "x64"});
  ASSERT_TRUE(own.has_value()) << own.error().message;
  // /proc/self/exe is the running test program, so the expected sum is taken from the very bytes
  // that were compressed.
  std::string own_sha = sha256_hex(test::read_text("/proc/self/exe"));
  EXPECT_EQ(own->sha256, own_sha);
  // The cache name carries the version, the system and the first 12 hex digits of the checksum, so
  // a rebuilt program of the same version gets a new name instead of an old build.
  EXPECT_EQ(own->path, dir / "cache" / ("ax-host-0.8.4-linux-x64-" + own_sha.substr(0, 12) + ".gz"));
  EXPECT_EQ(own->size, fs::file_size(own->path));
  // A second request finds the cached file by that name; the count below would be 2 if it had
  // written another one or left a partial file behind.
  auto again = prepare_machine_blocking({"linux", "x64"});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->path, own->path);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir / "cache")) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);  // no temporary file left
}

// The scripted ssh and scp (tests/fakes/ssh) with the given rules.
struct FakeMachine {
  // Declared before the environment overrides, so it is destroyed after them: the variables stop
  // pointing into the folder before the folder goes.
  test::TempDir dir;
  // Optional because their values need the folder and files that the constructor body makes first.
  std::optional<ScopedEnv> ssh, scp, script, log, config, cache, remote;
  // The rules are written to script.json under the key "rules". A test that needs a checksum in
  // its rules can start with an empty array and overwrite that same file before it calls prepare.
  explicit FakeMachine(const Json& rules) {
    test::write_text(dir / "script.json", dump_compact(Json{{"rules", rules}}));
    ssh.emplace("PELORCAST_SSH", (test::source_dir() / "tests/fakes/ssh/ssh").string());
    scp.emplace("PELORCAST_SCP", (test::source_dir() / "tests/fakes/ssh/scp").string());
    script.emplace("FAKE_SSH_SCRIPT", (dir / "script.json").string());
    log.emplace("FAKE_SSH_LOG", (dir / "calls.jsonl").string());
    config.emplace("PELORCAST_SSH_CONFIG", std::nullopt);
    cache.emplace("PELORCAST_CACHE_DIR", (dir / "cache").string());
    fs::create_directories(dir / "remote");
    remote.emplace("PELORCAST_REMOTE_DIR", (dir / "remote").string());
  }
  // Reads the log afresh on each use, one JSON object per line. Lines that don't parse, such as
  // the empty one after the last newline, are passed over, and so are entries that recorded some
  // stdin text.
  std::vector<Json> calls() const {
    std::vector<Json> out;
    const std::string text = test::read_text(dir / "calls.jsonl");
    for (auto line : split_keeping_empty(text, '\n')) {
      if (auto j = parse_lenient(line); j && j->value("stdin", "") == "") out.push_back(*j);
    }
    return out;
  }
  // Looks at the last argument only, which for ssh is the remote command. A call counts once
  // however often the text occurs in it, and each logged call must have at least one argument.
  std::size_t calls_matching(std::string_view part) const {
    std::size_t n = 0;
    for (const auto& c : calls()) n += c["args"].back().get<std::string>().find(part) != std::string::npos ? 1 : 0;
    return n;
  }
};

Machine fake_target() {
  Machine m;
  m.id = "ssh-fake";
  m.kind = "ssh";
  m.target = "ann@box";
  return m;
}

// Runs the whole preparation to its end and returns the outcome. The progress texts arrive as
// views, so they are copied into strings for the caller's list; without a list they are dropped.
PrepareOutcome prepare(const Machine& m, std::vector<std::string>* progress = nullptr) {
  PrepareProgress said = [progress](std::string_view text) {
    if (progress) progress->emplace_back(text);
  };
  return test::run_task(prepare_machine_host(m, said));
}

// Leaves out "program", so the rules that answer scp are written as plain Json objects instead.
// The texts are copied into the Json, which is why a c_str() of a temporary string may be passed
// in.
Json rule(const char* match, const char* stdout_text, int code = 0) {
  return Json{{"match", match}, {"stdout", stdout_text}, {"code", code}};
}

// The first remote command answers with the system on one line and the home folder on the next. An
// unsupported system and a supported one without a build get different sentences, and a failed
// ssh, which exits with 255 for its own errors, passes on its stderr line without the newline.
TEST(PrepareMachineHost, MachinesWithoutABuild) {
  {
    FakeMachine fake(Json::array({rule("uname -sm", "FreeBSD amd64\n/home/ann\n")}));
    auto r = prepare(fake_target());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Pelorcast runs on Linux and macOS (x64, arm64); this machine is FreeBSD amd64.");
  }
  {
    FakeMachine fake(Json::array({rule("uname -sm", "Darwin x86_64\n/Users/ann\n")}));
    auto r = prepare(fake_target());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "This Pelorcast has no ax-host for darwin-x64.");
    EXPECT_TRUE(r.error().details.empty());
  }
  {
    FakeMachine fake(Json::array({Json{{"match", "uname -sm"}, {"stderr", "ann@box: Permission denied (publickey).\n"},
                                       {"code", 255}}}));
    auto r = prepare(fake_target());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "ann@box: Permission denied (publickey).");
  }
}

// The recorded sum 0000 differs from the build's, so a copy is made; the script that unpacks and
// checks it then reports a mismatch. Rule order matters here, as a command that fits two rules
// must meet the more specific one first.
TEST(PrepareMachineHost, DamagedCopyOfTheRemoteDirsBuild) {
  FakeMachine fake(Json::array({
      rule("uname -sm", "Linux aarch64\n/home/ann\n"),
      rule("gzip -dc", "__VQ_PUT__bad 1234abcd\n"),  // the put script names ax-host.sha256 too
      rule("ax-host.sha256", "0000\n"),
      rule("mkdir -p", ""),
      Json{{"program", "scp"}, {"stdout", ""}},
  }));
  test::write_text(fake.dir / "arm", "arm build");
  gzip_file(fake.dir / "arm", fake.dir / "remote/ax-host-linux-arm64.gz");
  std::vector<std::string> progress;
  auto r = prepare(fake_target(), &progress);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "The ax-host copied to the machine is damaged (its SHA-256 doesn't match): try again.");
  // The remote answer is kept as a detail, with its newline removed, so the sum found there can
  // still be read.
  EXPECT_EQ(r.error().details, (std::vector<std::string>{"__VQ_PUT__bad 1234abcd"}));
  EXPECT_EQ(progress, (std::vector<std::string>{"Looking at the machine\u2026", "Copying Pelorcast 0.8.4 (linux-arm64)\u2026"}));
  bool copied = false;
  // The log mixes ssh and scp calls, so others are skipped, and the flag makes sure the loop
  // really met an scp call instead of passing without checking anything.
  for (const auto& c : fake.calls()) {
    if (c["program"] != "scp") continue;
    copied = true;
    auto args = c["args"].get<std::vector<std::string>>();
    ASSERT_GE(args.size(), 3u);
    EXPECT_EQ(args[args.size() - 3], "-q");
    EXPECT_EQ(args[args.size() - 2], (fake.dir / "remote/ax-host-linux-arm64.gz").string());
    // The target path is relative to the remote home and ends in .tmp: the copy lands under a
    // temporary name and is not the installed program until it has been checked.
    EXPECT_EQ(args.back(), "ann@box:.ambrodyn/pelorcast/host/0.8.4/ax-host.gz.tmp");
  }
  EXPECT_TRUE(copied);
}

// Puts a small linux-x64 build into the fake's remote folder and returns its checksum. It needs
// the fake's folder, so the fake exists first and the rules that quote the checksum are written
// afterwards.
std::string put_build(FakeMachine& fake) {
  test::write_text(fake.dir / "x64", "x64 build");
  return gzip_file(fake.dir / "x64", fake.dir / "remote/ax-host-linux-x64.gz");
}

// The checksum matches, so nothing is copied and the host is started in the background as process
// 4242. The next look reports that process gone, which ends the wait at once instead of using up
// the remaining attempts.
TEST(PrepareMachineHost, ABackgroundHostThatIsGoneEndsTheWait) {
  FakeMachine fake(Json::array());
  std::string sha = put_build(fake);
  Json rules = Json::array({
      rule("uname -sm", "Linux x86_64\n/home/ann\n"),
      rule("ax-host.sha256", (sha + "\n").c_str()),
      rule("service install", "__VQ_SVC__{\"noManager\":true,\"lines\":[\"no systemd here\"]}\n__VQ_PID__4242\n"
                              "__VQ_START__background\n"),
      rule("kill -0 4242", "__VQ_GONE__\n"),
      rule("tail -n 40", "--- 2026-01-01 old start\nError: old\n--- 2026-01-02 Pelorcast 0.8.4 starts\n"
                         "listening...\nError: could not bind the port\n"),
  });
  test::write_text(fake.dir / "script.json", dump_compact(Json{{"rules", rules}}));
  auto r = prepare(fake_target());
  ASSERT_FALSE(r.has_value());
  // Only the log after the last "---" heading belongs to this start: "Error: old" appears in
  // neither the message nor the details. The error line of this start becomes the reason, and the
  // service's own lines come before the log lines, which are marked with "host.log: ".
  EXPECT_EQ(r.error().message, "Pelorcast didn't start on the machine: Error: could not bind the port");
  EXPECT_EQ(r.error().details, (std::vector<std::string>{"no systemd here", "host.log: listening...",
                                                         "host.log: Error: could not bind the port"}));
  EXPECT_EQ(fake.calls_matching("kill -0 4242"), 1u);
  EXPECT_EQ(fake.calls_matching("gzip -dc"), 0u);  // the build was there
}

// The runtime details are complete and name the right process, but the five-character token is not
// accepted, so the host never counts as ready. With an empty log to quote, the service's stated
// problem becomes the message.
TEST(PrepareMachineHost, AHostThatNeverWritesItsTokenFailsAfterTheWaits) {
  FakeMachine fake(Json::array());
  std::string sha = put_build(fake);
  Json rules = Json::array({
      rule("uname -sm", "Linux x86_64\n/home/ann\n"),
      rule("ax-host.sha256", (sha + "\n").c_str()),
      rule("service install", "__VQ_SVC__{\"running\":false,\"problem\":\"Failed to connect to bus\"}\n"
                              "__VQ_PID__4242\n__VQ_START__background\n"),
      rule("host.json", "{\"pid\":4242,\"port\":41000,\"url\":\"http://127.0.0.1:41000/\",\"version\":\"0.8.4\"}\n"
                        "{\"token\":\"short\"}\n"),
      rule("tail -n 40", ""),
  });
  test::write_text(fake.dir / "script.json", dump_compact(Json{{"rules", rules}}));
  auto r = prepare(fake_target());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Pelorcast's service didn't start: Failed to connect to bus");
  // The wait is bounded by attempts: the file is read 40 times before giving up. Changing the
  // number of attempts in the code changes this figure.
  EXPECT_EQ(fake.calls_matching("host.json"), 40u);
}

TEST(PrepareMachineHost, CopyFailuresAndTimeOut) {
  FakeMachine fake(Json::array({
      Json{{"match", "said:"}, {"program", "scp"}, {"stderr", "scp: dest open: Permission denied\n"}, {"code", 1}},
      Json{{"match", "quiet:"}, {"program", "scp"}, {"code", 1}},
      Json{{"match", "slow:"}, {"program", "scp"}, {"delay", 120000}},
  }));
  // The fields are path, checksum and size. No b.gz is written, since the scripted scp answers
  // from its rules.
  HostBuild build{fake.dir / "b.gz", "00", 3};
  // Returns the error sentence, or nothing when the copy succeeded. The time limit is passed in so
  // that the slow case can be ended quickly.
  auto copy = [&](const char* target, std::chrono::milliseconds limit) {
    Machine m = fake_target();
    m.target = std::string(target);
    return test::run_task(copy_host_build(m, build, limit));
  };
  // The fake takes the target with its path as the last argument: the
  // rules match on the target's host part.
  EXPECT_EQ(copy("said", std::chrono::seconds(60)), "scp: dest open: Permission denied");
  // With nothing on stderr to quote, the exit code makes the sentence.
  EXPECT_EQ(copy("quiet", std::chrono::seconds(60)), "scp exited 1");
  // Ended at its 1.5 s limit (scp would answer after 120 s).
  EXPECT_EQ(copy("slow", std::chrono::milliseconds(1500)), "scp took too long");
  // Every scp logged so far must have ended, the one stopped at its limit included. A killed
  // process may take a moment to disappear, so each is polled every 20 ms for up to 30 s instead
  // of being checked once.
  for (const auto& c : fake.calls()) {
    pid_t pid = c["pid"].get<pid_t>();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!test::process_gone(pid) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(test::process_gone(pid));
  }
  ScopedEnv missing("PELORCAST_SCP", "/nonexistent/scp");
  // The program can't be started at all, which gives the system's error text instead of an exit
  // code.
  EXPECT_EQ(copy("said", std::chrono::seconds(60)), "scp could not start: No such file or directory");
}

// A server without the SFTP subsystem that scp speaks: the build goes
// through the ssh connection, whole, or the sentence names both roads.
// With SFTP there, scp's own failure stands.
TEST(PrepareMachineHost, ACopyWithoutSftpGoesThroughTheSshConnection) {
  for (const auto sftp : {test::LoopbackSshd::Sftp::none, test::LoopbackSshd::Sftp::offered}) {
    const bool offered = sftp == test::LoopbackSshd::Sftp::offered;
    SCOPED_TRACE(offered ? "SFTP offered" : "no SFTP");
    test::LoopbackSshd sshd({}, test::LoopbackSshd::Claude::none, sftp);
    // The skip leaves the whole test, not just this round of the loop.
    if (!sshd.skip_reason().empty()) GTEST_SKIP() << sshd.skip_reason();
    // Without these two overrides the ordinary ssh and scp programs are used; the config file set
    // below is what leads them to the loopback server.
    ScopedEnv ssh("PELORCAST_SSH", std::nullopt);
    ScopedEnv scp("PELORCAST_SCP", std::nullopt);
    ScopedEnv config("PELORCAST_SSH_CONFIG", sshd.client_config().string());
    test::TempDir work;
    // Bytes of every value, more than one pipe's worth.
    std::string bytes;
    // 7919 is odd, so any 256 consecutive steps give each byte value once: the sequence starts 0,
    // 239, 222. That includes NUL and newline, which a road that treats the data as text would
    // spoil. The largest product, about 2.4 billion, still fits in 32 unsigned bits.
    for (std::uint32_t i = 0; i < 300'000; ++i) bytes += static_cast<char>((i * 7919U) % 256U);
    test::write_text(work / "b.gz", bytes);
    HostBuild build{work / "b.gz", "00", bytes.size()};
    Machine m = fake_target();
    m.target = sshd.target();
    const fs::path there = sshd.home() / ".ambrodyn/pelorcast/host/0.8.4/ax-host.gz.tmp";

    // No folder there yet: neither road can write.
    const auto refused = test::run_task(copy_host_build(m, build, std::chrono::seconds(60)));
    ASSERT_TRUE(refused);
    if (offered) {
      EXPECT_TRUE(refused->starts_with("scp: ")) << *refused;
    } else {
      EXPECT_TRUE(refused->starts_with("Pelorcast couldn't be copied there: its ssh server has no SFTP subsystem for "
                                       "scp, and the copy through ssh failed too (")) << *refused;
      EXPECT_NE(refused->find(".ambrodyn/pelorcast/host/0.8.4"), std::string::npos) << *refused;
    }
    // A refused copy leaves no partial file behind.
    EXPECT_FALSE(fs::exists(there));

    ASSERT_EQ(sshd.run_as_user("mkdir -p .ambrodyn/pelorcast/host/0.8.4").code, 0);
    EXPECT_EQ(test::run_task(copy_host_build(m, build, std::chrono::seconds(60))), std::nullopt);
    EXPECT_EQ(test::read_text(there), bytes);
    // The listing shows that the copy step leaves just the temporary file: unpacking, checking and
    // recording the checksum belong to later steps.
    EXPECT_EQ(sshd.run_as_user("ls -a .ambrodyn/pelorcast/host/0.8.4").out, ".\n..\nax-host.gz.tmp\n");
  }
}

// A built program (the host, or its helper program), as the gzip build for
// this machine's system.
std::string put_host_build(const fs::path& remote_dir, const fs::path& program = test::host_binary()) {
  // The build's name comes from the program's own file name, so the host becomes
  // ax-host-linux-x64.gz, the name the preparation looks for. The returned sum is that of the
  // unpacked program.
  return gzip_file(program, remote_dir / (program.filename().string() + "-linux-x64.gz"));
}

// Takes the digits after "pid" out of the server's runtime.json. A missing file or one without a
// pid gives empty output, on which stol throws, and that becomes an empty result.
std::optional<long> remote_host_pid(const test::LoopbackSshd& sshd) {
  auto r = sshd.run_as_user("sed -n 's/.*\"pid\":\\([0-9]*\\).*/\\1/p' .ambrodyn/pelorcast/runtime.json");
  try {
    return std::stol(r.out);
  } catch (...) {
    return std::nullopt;
  }
}

// Installs and starts the real host over ssh, then prepares the same machine again to show that
// the second run reuses it. Both runs meet leftovers planted beforehand: a misleading
// runtime.json, open permissions, old versions and a foreign helper.
TEST(PrepareMachineHost, ThroughARealServer) {
  test::LoopbackSshd sshd;
  if (!sshd.skip_reason().empty()) GTEST_SKIP() << sshd.skip_reason();
  test::TempDir work;
  fs::create_directories(work / "remote");
  ScopedEnv ssh("PELORCAST_SSH", std::nullopt);
  ScopedEnv scp("PELORCAST_SCP", std::nullopt);
  ScopedEnv config("PELORCAST_SSH_CONFIG", sshd.client_config().string());
  ScopedEnv remote("PELORCAST_REMOTE_DIR", (work / "remote").string());
  ScopedEnv cache("PELORCAST_CACHE_DIR", (work / "cache").string());
  std::string sha = put_host_build(work / "remote");
  const std::string helper_sha = put_host_build(work / "remote", test::helper_binary());
  Machine m = fake_target();
  m.target = sshd.target();

  // A runtime.json left behind, naming a live process that is no host.
  auto sleeper = sshd.run_as_user("mkdir -p .ambrodyn/pelorcast && { sleep 600 >/dev/null 2>&1 </dev/null & echo $!; }");
  ASSERT_EQ(sleeper.code, 0) << sleeper.err;
  // The sleeper's output was sent to /dev/null so that it doesn't hold the command's pipe open;
  // the echoed process number is therefore all there is to parse.
  const long sleep_pid = std::stol(sleeper.out);
  auto planted = sshd.run_as_user("printf '%s\\n' '{\"pid\":" + std::to_string(sleep_pid) +
                                  ",\"port\":1,\"url\":\"http://127.0.0.1:1/\",\"version\":\"0.8.4\"}' > "
                                  ".ambrodyn/pelorcast/runtime.json");
  ASSERT_EQ(planted.code, 0) << planted.err;

  // An earlier install's folders and log, readable by everyone.
  auto earlier = sshd.run_as_user(
      "mkdir -p .ambrodyn/pelorcast/logs .ambrodyn/pelorcast/host/0.8.4 && echo 'an earlier start' >> "
      ".ambrodyn/pelorcast/logs/host.log && chmod 755 .ambrodyn .ambrodyn/pelorcast .ambrodyn/pelorcast/logs "
      ".ambrodyn/pelorcast/host .ambrodyn/pelorcast/host/0.8.4 && chmod 644 .ambrodyn/pelorcast/logs/host.log");
  ASSERT_EQ(earlier.code, 0) << earlier.err;

  // The planted file names a living process and the current version, so neither of these is enough
  // to accept it as a running host; a new one has to be started.
  auto first = prepare(m);
  ASSERT_TRUE(first.has_value()) << first.error().message << "\n" << dump_compact(Json(first.error().details));
  // Only the user may read anything there now, and the host's log tells of
  // its start without its token.
  EXPECT_EQ(test::paths_not_private(sshd.home() / ".ambrodyn"), std::vector<std::string>{});
  const std::string log = test::read_text(sshd.home() / ".ambrodyn/pelorcast/logs/host.log");
  EXPECT_NE(log.find("an earlier start"), std::string::npos) << log;
  // The ready line is logged with an ellipsis in place of the token. The loop below then searches
  // each file under logs for the real token, not just host.log.
  EXPECT_NE(log.find("PELORCAST_READY http://127.0.0.1:" + std::to_string(first->port) + "/?t=\u2026"), std::string::npos)
      << log;
  for (const auto& e : fs::recursive_directory_iterator(sshd.home() / ".ambrodyn/pelorcast/logs")) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(test::read_text(e.path()).find(first->token), std::string::npos) << e.path();
  }
  // Counts the compressed bytes of the host build alone; the helper's are not included. It is zero
  // when the host needed no copy, as the second run shows.
  EXPECT_EQ(first->copied, fs::file_size(work / "remote/ax-host-linux-x64.gz"));
  EXPECT_EQ(first->start, "background");
  EXPECT_EQ(first->os, "linux");
  EXPECT_EQ(first->arch, "x64");
  EXPECT_EQ(first->home, sshd.home().string());
  EXPECT_GE(first->token.size(), 32u);
  EXPECT_EQ(sshd.run_as_user("cat .ambrodyn/pelorcast/host/0.8.4/ax-host.sha256").out, sha + "\n");
  // The helper program beside it, which the machine's runs name, runs there.
  const std::string helper = ".ambrodyn/pelorcast/host/0.8.4/ax-host-helper";
  EXPECT_EQ(sshd.run_as_user("cat " + helper + ".sha256").out, helper_sha + "\n");
  EXPECT_EQ(sshd.run_as_user(helper + " mcp-headers").out, "{}");
  // The stale runtime.json pointed at this process, so it must not be mistaken for an old host and
  // stopped.
  EXPECT_TRUE(test::process_alive(static_cast<pid_t>(sleep_pid)));
  // A request with the returned port and token proves that both belong to the host that is really
  // listening.
  auto host = test::http_request(first->port, "GET", "/api/host", {}, "Authorization: Bearer " + first->token + "\r\n",
                                 std::chrono::seconds(60));
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->status, 200) << host->body;
  EXPECT_EQ(parse_lenient(host->body).value_or(Json()).value("version", ""), "0.8.4") << host->body;
  auto host_pid = remote_host_pid(sshd);
  ASSERT_TRUE(host_pid);
  EXPECT_NE(*host_pid, sleep_pid);

  // Other versions: the newest other one stays, older ones and folders
  // without a program go.
  auto versions = sshd.run_as_user(
      "cd .ambrodyn/pelorcast/host && for v in 0.7.9 0.8.1 0.8.2; do mkdir -p $v && cp /bin/true $v/ax-host; done; "
      "mkdir -p 0.6.0");
  ASSERT_EQ(versions.code, 0) << versions.err;

  // A helper there that is not this build's is replaced.
  ASSERT_EQ(sshd.run_as_user("cp /bin/true " + helper + " && echo 0000 > " + helper + ".sha256").code, 0);

  // The host's program is unchanged and running, so this run replaces the helper and tidies the
  // versions without restarting anything: port and process number stay the same.
  auto second = prepare(m);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(sshd.run_as_user("cat " + helper + ".sha256").out, helper_sha + "\n");
  EXPECT_EQ(sshd.run_as_user(helper + " mcp-headers").out, "{}");
  EXPECT_FALSE(second->copied);
  EXPECT_EQ(second->start, "running");
  EXPECT_EQ(second->port, first->port);
  EXPECT_EQ(remote_host_pid(sshd), host_pid);
  // Of 0.7.9, 0.8.1 and 0.8.2 just the newest stays beside the current 0.8.4, and 0.6.0 goes
  // because it holds no program.
  EXPECT_EQ(sshd.run_as_user("ls .ambrodyn/pelorcast/host").out, "0.8.2\n0.8.4\n");
  EXPECT_TRUE(test::process_alive(static_cast<pid_t>(sleep_pid)));

  ::kill(static_cast<pid_t>(*host_pid), SIGTERM);
  ::kill(static_cast<pid_t>(sleep_pid), SIGKILL);
}

}  // namespace
}  // namespace ax
