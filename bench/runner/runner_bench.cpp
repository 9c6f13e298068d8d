// How fast a run's output becomes run events: the scripted stand-in
// `claude` writes 200,000 stream-json lines as fast as it can, and the
// run's reader hands each one to the stream handler, which turns the text
// deltas into `partial` events for a subscriber that counts them. Beside
// it, the same stand-in writing the same lines into `cat > /dev/null`: the
// most a pipe from that program can carry, so the limit for the reader.
// Neither side counts node's start (about 56 ms): the stand-in writes its
// start record, then waits for a line on its standard input before it
// writes; each turn waits for the record, sends the line and times from
// there to the writer's end. The two take turns (the random interleaving
// of the repetitions). Beside the reader's rate, the CPU its process spent
// a line over the same span (`cpu_ns/line`: its event-loop threads, the
// stand-in's own not counted; `user_ns/line` without the kernel's part,
// the pipe's reads), which a busy machine moves less.
//
// The lines repeat the shape of a streamed answer: message_start,
// content_block_start, 45 text deltas, content_block_stop, message_stop and
// the whole assistant message (50 lines), each about as long as the real
// program's lines.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/env.hpp"
#include "common/process.hpp"
#include "runner/claude_process.hpp"
#include "claude_stream/file_tracking.hpp"
#include "runner/stream_events.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;

constexpr long kLines = 200000;
constexpr long kBlock = 50;

struct BenchDir {
  fs::path path;
  BenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "ax-runner-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string stream_line(const std::string& event) {
  return R"({"type":"stream_event","event":)" + event +
         R"(,"session_id":"9f0c5a52-6d1e-4c7b-8a43-2b7e0d41c9a1","parent_tool_use_id":null,)"
         R"("uuid":"3c1d7e2a-5b4f-4e8a-9d0c-6f2a1b3e4d5c"})";
}

// The lines file and the script that makes the stand-in write it.
struct Input {
  BenchDir dir;
  fs::path script;
  fs::path started;  // the stand-in's start record, written before it waits
  long deltas = 0;

  Input() {
    fs::path lines = dir.path / "lines.jsonl";
    std::ofstream out(lines, std::ios::binary);
    std::string answer;
    for (long i = 0; i < kLines; ++i) {
      long at = i % kBlock;
      if (at == 0) {
        answer.clear();
        out << stream_line(R"({"type":"message_start","message":{"id":"msg_01","role":"assistant","content":[]}})");
      } else if (at == 1) {
        out << stream_line(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
      } else if (at < kBlock - 3) {
        std::string word = "word" + std::to_string(at) + " ";
        answer += word;
        ++deltas;
        out << stream_line(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + word +
                           R"("}})");
      } else if (at == kBlock - 3) {
        out << stream_line(R"({"type":"content_block_stop","index":0})");
      } else if (at == kBlock - 2) {
        out << stream_line(R"({"type":"message_stop"})");
      } else {
        out << R"({"type":"assistant","message":{"id":"msg_01","role":"assistant","content":[{"type":"text","text":")"
            << answer << R"("}]},"session_id":"9f0c5a52-6d1e-4c7b-8a43-2b7e0d41c9a1","parent_tool_use_id":null})";
      }
      out << '\n';
    }
    script = dir.path / "script.json";
    started = dir.path / "started.json";
    std::ofstream(script) << R"([{"read_line":true},{"file":")" << lines.string() << R"("},{"exit":0}])";
  }
};

Input& input() {
  static Input in;
  return in;
}

std::string fake_claude() { return std::string(AX_FAKES_DIR) + "/fake_claude.js"; }

std::map<std::string, std::string> fake_env() {
  return {{"PATH", read_env("PATH").value_or("/usr/bin:/bin")},
          {"FAKE_CLAUDE_SCRIPT", input().script.string()},
          {"FAKE_CLAUDE_RECORD", input().started.string()}};
}

// Until the stand-in has started (its record is there); false after 60 s.
bool wait_for_writer() {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(input().started)) {
    if (std::chrono::steady_clock::now() > until) return false;
    ::usleep(200);
  }
  return true;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// This process's CPU time (every thread's) in nanoseconds, all of it and
// its user part.
struct CpuTime {
  double all = 0, user = 0;
};
CpuTime process_cpu_ns() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ns = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_usec) * 1e3; };
  return {ns(u.ru_utime) + ns(u.ru_stime), ns(u.ru_utime)};
}

void BM_ReaderIntoRunEvents(benchmark::State& state) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  std::int64_t partials = 0;
  CpuTime cpu;
  for (auto _ : state) {
    SessionRunConfig cfg;
    cfg.key = "bench";
    cfg.cwd = input().dir.path.string();
    cfg.claude_path = fake_claude();
    cfg.agent.permission_mode = "default";
    cfg.environment = fake_env();
    auto run = make_session_run(io.get_executor(), cfg);
    std::atomic<std::int64_t> seen{0};
    std::promise<void> exited;
    subscribe_run(*run, [&](const Json& e) {
      const auto& t = e["t"];
      if (t == "partial")
        seen.fetch_add(1, std::memory_order_relaxed);
      else if (t == "state" && e["state"] == "exited")
        exited.set_value();
    });
    fs::remove(input().started);
    start_claude_run(run);
    bool started = wait_for_writer();
    auto t0 = std::chrono::steady_clock::now();
    const CpuTime cpu0 = process_cpu_ns();
    bool sent = started && feed_session_message(*run, Json("go"), MessageMeta{}).has_value();
    if (!sent) stop_claude_run(run);
    exited.get_future().wait();
    state.SetIterationTime(seconds_since(t0));
    const CpuTime cpu1 = process_cpu_ns();
    cpu.all += cpu1.all - cpu0.all;
    cpu.user += cpu1.user - cpu0.user;
    if (!sent) {
      state.SkipWithError("the stand-in did not start, or the run took no input");
      break;
    }
    partials = seen.load();
  }
  guard.reset();
  for (auto& t : threads) t.join();
  // Every delta gives its partial, and so does every assistant message.
  if (partials != input().deltas + kLines / kBlock) state.SkipWithError("events were lost");
  state.counters["lines/s"] = benchmark::Counter(kLines, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["events"] = static_cast<double>(partials);
  // The reader's CPU (the process's: its event-loop threads), not the
  // stand-in's; the user part without the kernel's (the pipe's reads).
  const double lines = static_cast<double>(state.iterations()) * kLines;
  state.counters["cpu_ns/line"] = cpu.all / lines;
  state.counters["user_ns/line"] = cpu.user / lines;
}

void BM_CatIntoDevNull(benchmark::State& state) {
  for (auto _ : state) {
    fs::remove(input().started);
    SpawnSpec spec{"/bin/sh", {"-c", "\"$0\" | cat > /dev/null", fake_claude()}, fake_env(), std::nullopt,
                   true, false, false};
    auto child = spawn_child(spec);
    if (!child) {
      state.SkipWithError(child.error().message.c_str());
      return;
    }
    bool started = wait_for_writer();
    auto t0 = std::chrono::steady_clock::now();
    bool sent = started && ::write(child->stdin_fd, "go\n", 3) == 3;
    int status = 0;
    ::waitpid(child->pid, &status, 0);
    state.SetIterationTime(seconds_since(t0));
    ::close(child->stdin_fd);
    if (!sent) {
      state.SkipWithError("the stand-in did not start");
      return;
    }
  }
  state.counters["lines/s"] = benchmark::Counter(kLines, benchmark::Counter::kIsIterationInvariantRate);
}

// The stream handler alone on the same lines, already in memory: the
// host's CPU per line without the pipe and the reading.
void BM_HandlerAlone(benchmark::State& state) {
  boost::asio::io_context io;
  std::vector<std::string> lines;
  {
    std::ifstream in(input().dir.path / "lines.jsonl", std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  SessionRunConfig cfg;
  cfg.key = "bench";
  cfg.cwd = input().dir.path.string();
  auto run = make_session_run(io.get_executor(), cfg);
  std::int64_t seen = 0;
  subscribe_run(*run, [&](const Json& e) {
    if (e["t"] == "partial") ++seen;
  });
  for (auto _ : state)
    for (const auto& line : lines) handle_claude_stream_event(run, line);
  if (seen == 0) state.SkipWithError("no events");
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines.size()),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

// A streamed edit: the tool's input as 2,000 `input_json_delta` lines
// (about 100 KB of file text), then the whole assistant message and the
// tool's result, through the handler with the folder's tracker listening,
// in blocks of 2,004 lines.
void BM_ToolInputLines(benchmark::State& state) {
  boost::asio::io_context io;
  std::vector<std::string> lines;
  lines.push_back(stream_line(R"({"type":"message_start","message":{"id":"msg_02","role":"assistant","content":[]}})"));
  lines.push_back(stream_line(
      R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_01","name":"Write","input":{}}})"));
  std::string whole = R"({"file_path":"/tmp/bench/file.txt","content":")";
  std::string first = R"({"file_path":"/tmp/bench/file.txt","content":")";
  lines.push_back(stream_line(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":")" +
                              first + R"("}})"));
  std::string body;
  for (int i = 1; i < 2000; ++i) {
    std::string piece = "line " + std::to_string(i) + " of the file, with some words to make it as long as a line\\n";
    body += piece;
    lines.push_back(stream_line(
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":")" + piece + R"("}})"));
  }
  lines.push_back(stream_line(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":""}"}})"));
  lines.push_back(stream_line(R"({"type":"content_block_stop","index":0})"));
  lines.push_back(R"({"type":"assistant","message":{"id":"msg_02","role":"assistant","content":[{"type":"tool_use","id":"toolu_01","name":"Write","input":)" +
                  whole + body + R"("}}]},"session_id":"9f0c5a52-6d1e-4c7b-8a43-2b7e0d41c9a1","parent_tool_use_id":null})");
  lines.push_back(R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01","content":"File created successfully at: /tmp/bench/file.txt"}]},"session_id":"9f0c5a52-6d1e-4c7b-8a43-2b7e0d41c9a1","parent_tool_use_id":null})");
  SessionRunConfig cfg;
  cfg.key = "bench";
  cfg.cwd = input().dir.path.string();
  auto sink = std::make_shared<RecordingTouchSink>();
  cfg.file_tracker = sink;
  auto run = make_session_run(io.get_executor(), cfg);
  for (auto _ : state)
    for (const auto& line : lines) handle_claude_stream_event(run, line);
  if (sink->edit_calls() == 0) state.SkipWithError("the tracker heard nothing");
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines.size()),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

// The recorded output of the real `claude` the runner's table test plays
// (an edit and a background shell over three turns, a prompt given up, a
// refused key, and the hand-written lines of the other kinds), through the
// handler with the folder's tracker listening: every kind of line, at the
// mix one session writes, the init lines with their tool lists included.
void BM_RecordedLines(benchmark::State& state) {
  boost::asio::io_context io;
  std::vector<std::string> lines;
  for (const char* name : {"edit_and_background_task", "prompt_then_interrupt", "refused_key", "hand_written"}) {
    std::ifstream in(fs::path(AX_RECORDINGS_DIR) / (std::string(name) + ".jsonl"), std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  SessionRunConfig cfg;
  cfg.key = "bench";
  cfg.cwd = input().dir.path.string();
  cfg.file_tracker = std::make_shared<RecordingTouchSink>();
  auto run = make_session_run(io.get_executor(), cfg);
  for (auto _ : state)
    for (const auto& line : lines) handle_claude_stream_event(run, line);
  if (lines.empty()) state.SkipWithError("no recordings");
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines.size()),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_HandlerAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordedLines)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToolInputLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderIntoRunEvents)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_CatIntoDevNull)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
}  // namespace ax

