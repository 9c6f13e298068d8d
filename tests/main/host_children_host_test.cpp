// No child of the built host outlives it: a new chat's session run and its
// title run, both held by a model that never answers, end with the host's
// stop; after a kill -9 they live on only until the next start.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "procs/process_table.hpp"
#include "support/test_support.hpp"
#include "vq/claude_host.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The live processes, this test and the host left out, whose environment
// has a value in `folder`: what a host given that folder's home started,
// and what those started in turn.
std::vector<ProcessEntry> processes_of(const fs::path& folder, pid_t host) {
  const std::string needle = "=" + folder.string();
  std::vector<ProcessEntry> out;
  for (const ProcessEntry& e : snapshot_processes()) {
    if (e.pid == ::getpid() || e.pid == host) continue;
    auto environ = read_file_limited("/proc/" + std::to_string(e.pid) + "/environ", 4 << 20);
    if (environ && environ->find(needle) != std::string::npos) out.push_back(e);
  }
  return out;
}

bool any_runs(const std::vector<ProcessEntry>& entries) {
  for (const ProcessEntry& e : entries) {
    auto now = read_process_entry(e.pid);
    if (now && same_process(*now, e)) return true;
  }
  return false;
}

std::string described(const std::vector<ProcessEntry>& entries) {
  std::string out;
  for (const ProcessEntry& e : entries) {
    auto words = process_arguments(e.pid);
    out += std::to_string(e.pid) + ":";
    for (const auto& w : words.value_or(std::vector<std::string>{})) out += " " + w.substr(0, 60);
    out += "\n";
  }
  return out;
}

TEST(HostChildren, NoRunOutlivesTheStopAndTheStartAfterAKillEndsWhatItLeft) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  // Every turn streams and never ends; the title is never given.
  test::ClaudeHost h(Json{{"turns", Json::parse(R"([{"text":["Working on it"],"hold":true}])")},
                          {"plain", Json::parse(R"([{"when":"Name the chat session","hang":true}])")}});
  for (const int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "the stop" : "a kill -9");
    h.start();
    const std::string text = sig == SIGTERM ? "Keep going" : "Carry on";
    auto made = h.call("POST", "/api/vq/sessions",
                       dump_compact(Json{{"folder", h.work.string()}, {"text", text}, {"device", "laptop-1"}}));
    ASSERT_EQ(made.status, 201) << made.body << h.host->err();
    // The session's run and the title's run both wait on the model.
    auto at_model = [&] {
      bool session = false, title = false;
      for (const auto& r : h.api->requests()) {
        const std::string body = r["body"].dump();
        if (body.find(text) == std::string::npos) continue;
        (body.find("Name the chat session") != std::string::npos ? title : session) = true;
      }
      return session && title;
    };
    ASSERT_TRUE(test::poll_until(at_model, 120s)) << h.host->err();
    const std::vector<ProcessEntry> running = processes_of(h.dir.path(), h.host->pid());
    ASSERT_GE(running.size(), 2u) << described(running);

    h.host->signal(sig);
    ASSERT_TRUE(h.host->wait_exit(60s)) << h.host->err();
    if (sig == SIGTERM) {
      EXPECT_TRUE(test::poll_until([&] { return !any_runs(running); }, 30s)) << described(running) << h.host->err();
      continue;
    }
    // Killed, the host ended nothing; the next start does.
    EXPECT_TRUE(any_runs(running));
    h.start();
    EXPECT_TRUE(test::poll_until([&] { return !any_runs(running); }, 30s)) << described(running) << h.host->err();
  }
}

}  // namespace
}  // namespace ax
