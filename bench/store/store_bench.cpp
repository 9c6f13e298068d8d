// The sessions store under load: appending 100,000 entries, reading the
// newest 2000 of a 100,000-entry session, listing 10,000 sessions. Each
// store lives in a fresh folder under the system's temporary folder.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;

struct BenchDir {
  fs::path path;
  BenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "ax-store-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

Json event(long i) {
  return {{"uuid", "u" + std::to_string(i)},
          {"type", "assistant"},
          {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", std::string(300, 'x')}}}}}}};
}

// The events of `count` entries, `batch` to a call, built before they are
// appended.
std::vector<std::vector<Json>> entry_batches(long count, long batch) {
  std::vector<std::vector<Json>> out;
  for (long i = 0; i < count; i += batch) {
    std::vector<Json>& events = out.emplace_back();
    for (long j = i; j < std::min(count, i + batch); ++j) events.push_back(event(j));
  }
  return out;
}

void fill_entries(SessionStore& store, const std::string& sid, long count, long batch) {
  for (auto& events : entry_batches(count, batch)) append_session_entry(store, sid, std::move(events), true);
}

// 100,000 entries into one session, `batch` events per call (a turn's
// events arrive together; each call is one transaction). The events are
// built outside the timing, as the peer's SQL text is, and the stored
// events the calls give back are let go outside it too.
void BM_Append100kEntries(benchmark::State& state) {
  const long batch = state.range(0);
  const long count = 100000;
  for (auto _ : state) {
    state.PauseTiming();
    BenchDir dir;
    auto store = *open_session_store(dir.path, "bench");
    std::string sid = create_session_record(*store, Json::object()).id;
    auto batches = entry_batches(count, batch);
    std::vector<std::vector<Json>> stored;
    stored.reserve(batches.size());
    state.ResumeTiming();
    for (auto& events : batches) stored.push_back(append_session_entry(*store, sid, std::move(events), true));
    state.PauseTiming();
    stored.clear();
    batches.clear();
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
// Each append figure is one pass, so each runs five times for its spread.
BENCHMARK(BM_Append100kEntries)
    ->Arg(100)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5);

// The same entries as they come on the link from a machine's host and in
// the sync log's records: inside a message's text, read before the timing
// (as the road reads it to know what it is). Timed: finding each entry's
// text in the message and the append that stores those texts.
void BM_Append100kArrivedEntries(benchmark::State& state) {
  const long batch = state.range(0);
  const long count = 100000;
  for (auto _ : state) {
    state.PauseTiming();
    BenchDir dir;
    auto store = *open_session_store(dir.path, "bench");
    std::string sid = create_session_record(*store, Json::object()).id;
    std::vector<std::string> messages;
    std::vector<Json> parsed;
    for (auto& events : entry_batches(count, batch)) {
      messages.push_back(dump_compact(Json{{"t", "entries"}, {"entries", Json(std::move(events))}}));
      parsed.push_back(*parse_lenient(messages.back()));
    }
    std::vector<std::vector<Json>> stored;
    stored.reserve(parsed.size());
    state.ResumeTiming();
    for (std::size_t i = 0; i < parsed.size(); ++i) {
      std::vector<std::string_view> texts = compact_member_element_texts(messages[i], parsed[i], "entries");
      Json& entries = parsed[i]["entries"];
      std::vector<Json> events(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
      stored.push_back(append_session_entry(*store, sid, std::move(events), true, texts));
    }
    state.PauseTiming();
    if (stored.size() != parsed.size() || stored.back().size() != static_cast<std::size_t>(std::min(batch, count)))
      state.SkipWithError("not all stored");
    stored.clear();
    parsed.clear();
    messages.clear();
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_Append100kArrivedEntries)
    ->Arg(100)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5);

// The share of an append that is the events' own texts: the 100,000
// events turned into the text the store keeps, which the peer is handed
// made.
void BM_EntryTexts100k(benchmark::State& state) {
  auto batches = entry_batches(100000, 100000);
  std::size_t bytes = 0;
  for (auto _ : state)
    for (const Json& e : batches.front()) {
      std::string text = dump_compact(e);
      bytes += text.size();
      benchmark::DoNotOptimize(text);
    }
  state.SetItemsProcessed(state.iterations() * 100000);
  state.counters["bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EntryTexts100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

// The peer: the sqlite3 program loading the same 100,000 rows (the same
// table, key and index, the same texts) with `.import`, which binds each
// row to one prepared statement inside one transaction, in the store's
// synchronous mode. The rows file is written before the timing (unit and
// record separators between fields and rows: the texts hold neither).
void BM_Sqlite3CliOneTransaction(benchmark::State& state) {
  BenchDir dir;
  {
    std::ofstream rows(dir.path / "rows.txt", std::ios::binary);
    for (long i = 0; i < 100000; ++i)
      rows << "s\x1fu" << i << '\x1f' << i + 1 << '\x1f' << dump_compact(event(i)) << "\x1f" << 1 << '\x1e';
    std::ofstream sql(dir.path / "import.sql");
    sql << "PRAGMA journal_mode = WAL;\nPRAGMA synchronous = FULL;\n"
           "CREATE TABLE entries (session_id TEXT NOT NULL, uuid TEXT NOT NULL, seq INTEGER NOT NULL,"
           " data TEXT NOT NULL, dirty INTEGER NOT NULL DEFAULT 1, PRIMARY KEY (session_id, uuid));\n"
           "CREATE INDEX entries_seq ON entries (session_id, seq);\n"
           ".mode ascii\n"
           ".import "
        << (dir.path / "rows.txt").string() << " entries\n";
  }
  const std::string db = (dir.path / "peer.db").string();
  std::string command =
      "sqlite3 -bail '" + db + "' < '" + (dir.path / "import.sql").string() + "' > /dev/null";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("sqlite3 failed");
  // Checked, not assumed: every row went in.
  std::string count = "sqlite3 '" + db + "' 'SELECT COUNT(*) FROM entries' > '" + (dir.path / "count.txt").string() + "'";
  std::string counted;
  if (std::system(count.c_str()) == 0) std::getline(std::ifstream(dir.path / "count.txt"), counted);
  if (counted != "100000") state.SkipWithError(("sqlite3 stored " + counted + " rows").c_str());
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_Sqlite3CliOneTransaction)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);

// One event per call: the cost of a lone append (2,000 of them a run), the
// event built outside the timing.
void BM_AppendSingleEntries(benchmark::State& state) {
  BenchDir dir;
  auto store = *open_session_store(dir.path, "bench");
  std::string sid = create_session_record(*store, Json::object()).id;
  long i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Json> one{event(i++)};
    state.ResumeTiming();
    append_session_entry(*store, sid, std::move(one), true);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendSingleEntries)->Unit(benchmark::kMicrosecond)->Iterations(2000)->Repetitions(5);

void BM_Newest2000Of100k(benchmark::State& state) {
  BenchDir dir;
  auto store = *open_session_store(dir.path, "bench");
  std::string sid = create_session_record(*store, Json::object()).id;
  fill_entries(*store, sid, 100000, 1000);
  for (auto _ : state) {
    auto entries = load_last_session_entries(*store, sid, kNewestEntries);
    benchmark::DoNotOptimize(entries);
    if (entries.size() != 2000) state.SkipWithError("wrong count");
  }
}
BENCHMARK(BM_Newest2000Of100k)->Unit(benchmark::kMillisecond);

// The same rows as the stored texts a screen's history message carries.
void BM_Newest2000TextsOf100k(benchmark::State& state) {
  BenchDir dir;
  auto store = *open_session_store(dir.path, "bench");
  std::string sid = create_session_record(*store, Json::object()).id;
  fill_entries(*store, sid, 100000, 1000);
  for (auto _ : state) {
    auto entries = load_last_session_entry_texts(*store, sid, kNewestEntries).texts;
    benchmark::DoNotOptimize(entries);
    if (entries.size() != 2000) state.SkipWithError("wrong count");
  }
}
BENCHMARK(BM_Newest2000TextsOf100k)->Unit(benchmark::kMillisecond);

// 10,000 session records in one transaction.
void fill_sessions(SessionStore& store) {
  {
    auto c = store.lock_db();
    c.db.exec("BEGIN");
  }
  for (int i = 0; i < 10000; ++i) {
    create_session_record(store, {{"title", "Session " + std::to_string(i)},
                                  {"machineId", "dev-bench"},
                                  {"folder", "/home/me/work/project"},
                                  {"preview", std::string(120, 'p')}});
  }
  auto c = store.lock_db();
  c.db.exec("COMMIT");
}

void BM_List10kSessions(benchmark::State& state) {
  BenchDir dir;
  auto store = *open_session_store(dir.path, "bench");
  fill_sessions(*store);
  for (auto _ : state) {
    auto sessions = list_session_records(*store);
    benchmark::DoNotOptimize(sessions);
    if (sessions.size() != 10000) state.SkipWithError("wrong count");
  }
}
BENCHMARK(BM_List10kSessions)->Unit(benchmark::kMillisecond);

// Beside it, the records as the sessions listing of the screens reads
// them: list_session_json (the listing column), then each record read.
void BM_List10kSessionsAsJson(benchmark::State& state) {
  BenchDir dir;
  auto store = *open_session_store(dir.path, "bench");
  fill_sessions(*store);
  for (auto _ : state) {
    std::vector<Session> sessions;
    for (const Json& v : list_session_json(*store))
      if (auto s = session_from_json(v)) sessions.push_back(std::move(*s));
    benchmark::DoNotOptimize(sessions);
    if (sessions.size() != 10000) state.SkipWithError("wrong count");
  }
}
BENCHMARK(BM_List10kSessionsAsJson)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ax

