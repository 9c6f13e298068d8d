// The connection call log: one call recorded with a full log (5,000 queued
// team calls and 5,000 personal calls), which rewrites the whole
// calls.json through its temporary file and rename; beside it the file's
// text alone. Reported as calls per second.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "common/random.hpp"
#include "team_conns/call_log_ops.hpp"

namespace {

namespace fs = std::filesystem;

// Builds the i-th sample: tool names repeat after 50 calls, while the connection id is drawn at
// random for each one.
ax::Call sample_call(int i, std::int64_t at) {
  ax::Call c;
  c.at = at;
  c.conn = "tc_" + ax::random_hex(8);
  c.conn_name = "linear";
  c.tool = "create_issue_" + std::to_string(i % 50);
  // The added base keeps the last group at twelve digits, so every session id has the same length:
  // i = 7 gives 100000000007.
  c.session = "0a1b2c3d-4e5f-4a6b-8c7d-" + std::to_string(100000000000 + i);
  c.title = "Fix the flaky build in the release branch";
  // Multiples of 3 are asked-allowed, so i = 0 and 3 are, while 1 and 2 are allowed.
  c.decision = i % 3 ? "allowed" : "asked-allowed";
  c.owner = "user-1";
  c.kind = "team";
  return c;
}

// Each benchmark run fills its own folder and log before its timed loop starts.
struct FullLog {
  fs::path dir = fs::temp_directory_path() / ("bench-calls-" + ax::random_hex(8));
  std::shared_ptr<ax::CallLog> log;
  std::int64_t now = 1'800'000'000'000;

  FullLog() {
    fs::create_directories(dir);
    ax::Local local;
    // Newest first: i = 0 is stamped now, i = 4999 is now - 4999. Odd i go to team-a, even to
    // team-b, 2,500 each.
    for (int i = 0; i < 5000; ++i) local.queue.emplace_back(i % 2 ? "team-a" : "team-b", sample_call(i, now - i));
    for (int i = 0; i < 5000; ++i) {
      ax::Call c = sample_call(i, now - i);
      c.conn = "cn_" + ax::random_hex(8);
      c.kind = "personal";
      local.personal.push_back(c);
    }
    local.teams = std::vector<std::string>{"team-a", "team-b"};
    log = std::make_shared<ax::CallLog>(dir, std::move(local));
  }
  ~FullLog() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_RecordTeamCall(benchmark::State& state) {
  FullLog f;
  int i = 0;
  for (auto _ : state) {
    // The clock steps forward before use, so each new call is later than all those already in the
    // log.
    ax::Call c = sample_call(i++, ++f.now);
    f.log->with([&](ax::Local& l) { ax::add_call_locked(*f.log, l, "team-a", c, f.now); });
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Read while f still lives, since its destructor removes the folder.
  state.counters["file MB"] = static_cast<double>(fs::file_size(ax::call_log_path(f.dir))) / 1e6;
}
// Wall time also counts waiting on the disk, which CPU time would leave out.
BENCHMARK(BM_RecordTeamCall)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecordPersonalCall(benchmark::State& state) {
  FullLog f;
  int i = 0;
  for (auto _ : state) {
    ax::Call c = sample_call(i++, ++f.now);
    c.kind = "personal";
    f.log->with([&](ax::Local& l) { ax::add_call_locked(*f.log, l, "personal", c, f.now); });
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RecordPersonalCall)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CallLogText(benchmark::State& state) {
  FullLog f;
  for (auto _ : state) {
    std::size_t size = f.log->with([](ax::Local& l) { return ax::call_log_text(l).size(); });
    benchmark::DoNotOptimize(size);
  }
}
BENCHMARK(BM_CallLogText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
