/*
 * Runs real shell commands through run_secret_command and compares the single report text it
 * returns. A helper builds the request from a command, an environment, a time limit and a folder,
 * derives the masker from the environment and waits for the result. The tests cover exit codes and
 * start failures, masking of a value in several encodings, the kill at the time limit, and the
 * bounds on captured and shown output.
 */
#include "secret_tools/secret_command.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

std::string run(std::string command, std::map<std::string, std::string> env = {}, int limit_s = 60,
                std::filesystem::path folder = "/tmp") {
  SecretCommandRequest r;
  r.command = std::move(command);
  r.folder = std::move(folder);
  std::vector<std::pair<std::string, std::string>> pairs;
  // Variables whose names start with K count as secrets; others, such as ONLY, are shown as they
  // are. The masker is built before env is moved into the request.
  for (const auto& [k, v] : env)
    if (k.starts_with("K")) pairs.emplace_back(k, v);
  r.masker = build_secret_masker(pairs);
  r.environment = std::move(env);
  r.time_limit_s = limit_s;
  return test::run_task(run_secret_command(std::move(r)));
}

// The peak resident size of this process, in KiB.
long peak_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  // Dropping 6 characters removes "VmHWM:"; stol then skips the blanks and stops at the unit. The
  // peak does not fall when memory is freed, so a caller compares two readings.
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

TEST(SecretCommand, ReportsExitCodesSignalsAndStartFailures) {
  struct Case {
    const char* command;
    const char* text;
  };
  // A line break follows stdout even when it is empty, while stderr ends the report just as it
  // came. In the last case $$ is the shell's own pid, so the shell itself dies by the signal.
  const Case cases[] = {
      {"exit 3", "exit code 3\n--- stdout\n\n--- stderr\n"},
      {"printf out; printf err >&2", "exit code 0\n--- stdout\nout\n--- stderr\nerr"},
      {"kill -9 $$", "exit code a signal\n--- stdout\n\n--- stderr\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.command), c.text) << c.command;
  std::string missing = run("true", {}, 60, "/no/such/folder");
  EXPECT_TRUE(missing.starts_with("The command could not start: ")) << missing;
  EXPECT_GT(missing.size(), std::string("The command could not start: ").size());
}

TEST(SecretCommand, SeesOnlyTheGivenEnvironmentAndShowsNoValue) {
  const std::string value = "s3cr3t-Value-91f2";
  // ${HOME-unset} prints "unset" when HOME does not exist, which shows that the test's own
  // environment is not passed on. od starts a new line after 16 bytes and the value has 17, so tr
  // joins the pieces to give the masker the whole hex form.
  std::string out = run("echo ${HOME-unset} $ONLY; echo $KEY; printf %s \"$KEY\" | base64; printf %s \"$KEY\" | od -An -tx1 | tr -d ' \\n'",
                        {{"ONLY", "1"}, {"KEY", value}});
  EXPECT_EQ(out, "exit code 0\n--- stdout\nunset 1\n[secret KEY]\n[secret KEY]\n[secret KEY]\n--- stderr\n");
}

TEST(SecretCommand, KillsTheCommandAndItsBackgroundChildrenAtTheLimit) {
  test::TempDir t;
  auto pidfile = t / "child.pid";
  // The shell writes the child's pid before it sleeps, so the file can be read after the kill.
  // Both sleeps last 600 s, so a child gone within the 30 s wait did not end by itself.
  std::string out = run("sleep 600 & echo $! > " + pidfile.string() + "; sleep 600", {}, 1);
  EXPECT_EQ(out, "The command did not finish within 1 s and was stopped.");
  pid_t child = std::stoi(test::read_text(pidfile));
  EXPECT_TRUE(test::poll_until([&] { return test::process_gone(child); }, 30s));
}

TEST(SecretCommand, CapsWhatItShows) {
  std::string out = run("head -c 5000000 /dev/zero | tr '\\0' a");
  const std::string head = "exit code 0\n--- stdout\n";
  ASSERT_TRUE(out.starts_with(head));
  EXPECT_EQ(out.substr(head.size()), std::string(102400, 'a') + "\n(… the rest is not shown)\n--- stderr\n");
}

// The 2 MiB capture cuts the last copy of the value: what is left of it is
// masked too.
TEST(SecretCommand, MasksAValueCutByTheCapture) {
  std::string value(999, 'v');
  // Every seventh character becomes a digit (0, 7, 4 and so on), so the value is not one repeated
  // letter. With the line break from yes, its 999 characters make lines of 1000 bytes.
  for (std::size_t i = 0; i < value.size(); i += 7) value[i] = static_cast<char>('0' + i % 10);
  std::string out = run("yes \"$KEY\" | head -c 3000000", {{"KEY", value}});
  // 2097152 bytes: 2097 lines of 1000 bytes and 152 bytes of the next.
  EXPECT_NE(out.find("[secret KEY]\n[secret KEY]\n--- stderr"), std::string::npos) << out.substr(out.size() - 200);
  EXPECT_EQ(out.find(value.substr(0, 40)), std::string::npos);
}

TEST(SecretCommand, AFloodUntilTheDeadlineKeepsMemoryWithinTheCapture) {
  // This reading already includes the peak of earlier tests in the same process, so the difference
  // counts growth beyond it. The bound of 64 * 1024 KiB is 64 MiB.
  const long before = peak_kib();
  std::string out = run("yes xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", {}, 3);
  EXPECT_EQ(out, "The command did not finish within 3 s and was stopped.");
  // Seconds of output at pipe speed are gigabytes; the capture keeps 2 MiB
  // of each stream.
  EXPECT_LT(peak_kib() - before, 64 * 1024);
}

}  // namespace
}  // namespace ax
