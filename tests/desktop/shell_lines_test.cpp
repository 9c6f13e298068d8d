/*
 * Tests the line protocol between the app and its host in both directions. Host output goes
 * through a pipe into read_host_output, which passes ordinary lines on as log output and hands
 * PELORCAST_SHELL lines to a ShellOps; answers and other messages go back as VQ_SHELL lines, which
 * HostInput collects. One-way operations run on the reading thread in order, and answered ones run
 * on workers, so their answers may arrive in either order and are compared as sets.
 */
#include "shell_lines.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include "desktop_doubles.hpp"
#include "line_reader.hpp"
#include "support/test_support.hpp"
#include "window_actions.hpp"

namespace ax::desktop {
namespace {

using doubles::HostInput;
using doubles::TestApp;

// Feeds `text` as the host's output to the reader and waits for its end.
void run_reader(TestApp& t, std::shared_ptr<ShellOps> ops, const std::string& text) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Writing happens on its own thread because the text may exceed what the pipe holds. Closing the
  // write end is what gives the reader its end of input, without which read_host_output would keep
  // waiting.
  std::thread writer([fd = fds[1], text] {
    std::string_view rest = text;
    while (!rest.empty()) {
      // A write may take only part of the text, so the loop goes on with the rest.
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  read_host_output(t.app, std::move(ops), std::make_unique<LineReader>(fds[0]));
  writer.join();
}

struct Seen {
  std::string op;
  std::thread::id thread;
};

// Records each operation with its thread; answered ones wait until two are
// inside at once, so they must run side by side.
class RecordingOps : public ShellOps {
 public:
  std::mutex mu;
  std::vector<Seen> one_way_seen, answered_seen;
  // Counts arrivals and is never lowered, so the first call still sees 2 even if the second has
  // already left.
  std::atomic<int> inside{0};
  bool met = false;

  void one_way(std::string_view op, const Json&) override {
    std::lock_guard lock(mu);
    one_way_seen.push_back({std::string(op), std::this_thread::get_id()});
  }
  Json answer(std::string_view op, const Json& request) override {
    {
      // The lock ends with this block, before the wait; holding it longer would keep the second
      // call from getting in.
      std::lock_guard lock(mu);
      answered_seen.push_back({std::string(op), std::this_thread::get_id()});
    }
    ++inside;
    // If the calls ran one after the other, the first would give up after 30 seconds and the test
    // would fail on `met` instead of hanging.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (inside.load() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(mu);
    met = met || inside.load() >= 2;
    return Json{{"opened", request_text(request, "space")}};
  }
};

TEST(ShellLines, OneWayOpsInOrderOnTheReaderAnsweredOnesOnWorkers) {
  test::TempDir dir;
  TestApp t(dir.path());
  HostInput host(*t.app);
  auto ops = std::make_shared<RecordingOps>();
  const std::vector<std::string> one_way = {"notify", "unnotify", "badge", "spaces", "window-space", "focus-window",
                                            "close-window"};
  // The first request stays blocked in its worker until the last line brings the second one, so
  // the one-way lines between them also show that a pending answer does not hold up the reader.
  std::string text = "PELORCAST_SHELL {\"id\":\"s1\",\"op\":\"open-window\",\"space\":\"a\"}\n";
  for (const auto& op : one_way) text += "PELORCAST_SHELL {\"op\":\"" + op + "\"}\n";
  text += "PELORCAST_SHELL {\"id\":\"s2\",\"op\":\"open-window\",\"space\":\"b\"}\n";
  std::thread::id reader_thread;
  std::thread reader([&] {
    reader_thread = std::this_thread::get_id();
    run_reader(t, ops, text);
  });
  reader.join();
  // The reader can finish before the workers do, so both answers are awaited before the records
  // are examined.
  ASSERT_TRUE(host.wait_for_count(2));

  std::lock_guard lock(ops->mu);
  ASSERT_EQ(ops->one_way_seen.size(), one_way.size());
  for (std::size_t i = 0; i < one_way.size(); ++i) {
    EXPECT_EQ(ops->one_way_seen[i].op, one_way[i]);
    EXPECT_EQ(ops->one_way_seen[i].thread, reader_thread);
  }
  ASSERT_EQ(ops->answered_seen.size(), 2u);
  EXPECT_NE(ops->answered_seen[0].thread, reader_thread);
  EXPECT_NE(ops->answered_seen[0].thread, ops->answered_seen[1].thread);
  EXPECT_TRUE(ops->met) << "the two requests did not run side by side";
  auto lines = host.lines();
  std::set<std::string> answers(lines.begin(), lines.end());
  EXPECT_EQ(answers, (std::set<std::string>{R"(VQ_SHELL {"opened":"a","re":"s1"})", R"(VQ_SHELL {"opened":"b","re":"s2"})"}));
}

TEST(ShellLines, AnswersLogLinesAndBadLines) {
  test::TempDir dir;
  TestApp t(dir.path());
  HostInput host(*t.app);
  std::string text =
      "a log line\n"
      "PELORCAST_SHELL{\"op\":\"x\"}\n"          // no blank: log output
      "PELORCAST_SHELL not json\n"                // dropped
      "PELORCAST_SHELL {\"id\":\"s7\",\"op\":\"frobnicate\"}\n"
      "PELORCAST_SHELL \xff\xfe binary\n"         // not UTF-8: dropped, reading goes on
      "PELORCAST_SHELL [1,2]\n"                   // not an object
      "PELORCAST_SHELL {\"op\":\"pdf\"}\n"        // no id
      "PELORCAST_SHELL {\"id\":\"s9\",\"op\":\"update-install\"}\n"
      "tail\n";
  run_reader(t, std::make_shared<AppShellOps>(*t.app), text);
  // Four lines earn an answer: the unknown operation, the array, the pdf request and
  // update-install. Where no id can be read, "re" is empty. The line that is not JSON and the one
  // that is not UTF-8 get neither an answer nor a place in the log output.
  ASSERT_TRUE(host.wait_for_count(4));
  auto lines = host.lines();
  std::set<std::string> got(lines.begin(), lines.end());
  EXPECT_EQ(got, (std::set<std::string>{
                     R"(VQ_SHELL {"error":"unknown","re":"s7"})",
                     R"(VQ_SHELL {"error":"unknown","re":""})",
                     R"(VQ_SHELL {"error":"Download PDF is on macOS for now: use Open in browser and print from there.","re":""})",
                     R"(VQ_SHELL {"error":"No update to install: check again.","re":"s9"})",
                 }));
  EXPECT_EQ(t.output.out(), (std::vector<std::string>{"a log line", "PELORCAST_SHELL{\"op\":\"x\"}", "tail"}));
}

TEST(ShellLines, LinesFromManyThreadsNeverInterleave) {
  test::TempDir dir;
  TestApp t(dir.path());
  HostInput host(*t.app);
  // Eight threads send 50 lines each, so 400 must arrive.
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> writers;
  for (int i = 0; i < kThreads; ++i) {
    writers.emplace_back([&, i] {
      for (int n = 0; n < kEach; ++n) {
        // Longer than the pipe's atomic write size.
        EXPECT_TRUE(send_shell_line(*t.app, Json{{"re", std::to_string(i)}, {"fill", std::string(10000, 'a' + i)}}));
      }
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_TRUE(host.wait_for_count(kThreads * kEach));
  for (const auto& line : host.lines()) {
    ASSERT_TRUE(line.starts_with("VQ_SHELL "));
    // Nine is the length of "VQ_SHELL " with its blank.
    auto parsed = parse_lenient(std::string_view(line).substr(9));
    ASSERT_TRUE(parsed && parsed->is_object()) << line.substr(0, 80);
    int i = std::stoi((*parsed)["re"].get<std::string>());
    // Each thread fills its lines with its own letter, thread 3 with "d" for example, so a piece
    // from another thread shows up even where the JSON still parses.
    EXPECT_EQ((*parsed)["fill"], std::string(10000, 'a' + i));
  }
}

TEST(ShellLines, NoHostMeansTheLineIsNotWritten) {
  test::TempDir dir;
  // No HostInput is attached here, and the send must report that by returning false.
  TestApp t(dir.path());
  EXPECT_FALSE(send_shell_line(*t.app, Json{{"op", "update"}}));
}

}  // namespace
}  // namespace ax::desktop
