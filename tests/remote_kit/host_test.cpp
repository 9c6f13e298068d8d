/*
 * Covers a host's start, its connection log, the screen lists and the saving of state. Hosts run
 * on a file store in a temporary directory where the bytes on disk matter, and on small in-memory
 * stores that count, fail or record calls where the order of saves matters. Changes are made in
 * memory and reach the store through saves that a test must wait for with wait_for_host_saves()
 * before it reads the store back. The last tests save from several threads and check that stored
 * state is whole and never older than what was stored before.
 */
#include "remote_kit/host.hpp"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "support/test_support.hpp"

namespace ax::remote_kit {
namespace {

namespace fs = std::filesystem;

// Counts the store's calls around an in-memory store.
struct CountingStore : StateStore {
  // Tests use this directly to prepare or read data without changing the counters.
  MemoryStore inner;
  std::atomic<int> state_saves{0}, log_saves{0};
  KitResult<std::optional<HostState>> load_state() override { return inner.load_state(); }
  KitStatus save_state(const HostState& s) override {
    ++state_saves;
    return inner.save_state(s);
  }
  KitResult<std::vector<LogEntry>> load_log() override { return inner.load_log(); }
  KitStatus save_log(const std::vector<LogEntry>& e) override {
    ++log_saves;
    return inner.save_log(e);
  }
};

// Gives a new store over the same two paths on each call, so a second one can only know what the
// first left on disk.
std::shared_ptr<FileStore> file_store(const test::TempDir& dir) {
  return std::make_shared<FileStore>(FileStoreOptions{.state_path = dir / "remote" / "remote.json",
                                                      .log_path = dir / "remote" / "remote-log.json"});
}

// The clock stands still at the given time, so times written by the host can be compared exactly.
RemoteHostConfig config_with(std::shared_ptr<StateStore> store, std::int64_t now = 1'000) {
  RemoteHostConfig c;
  c.computer_name = "desk";
  c.store = std::move(store);
  c.clock = [now] { return now; };
  return c;
}

TEST(RemoteHostStart, FirstStartWritesStateWithNewKey) {
  test::TempDir dir;
  for (bool start_off : {false, true}) {
    test::TempDir dir;
    auto cfg = config_with(file_store(dir));
    cfg.start_off = start_off;
    auto host = start_remote_host(cfg);
    ASSERT_TRUE(host) << host.error();
    fs::path file = dir / "remote" / "remote.json";
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits. The file holds the private key, so nobody but its owner
    // may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = *read_file(file);
    EXPECT_EQ(text.back(), '\n');
    Json json = *parse_strict(text);
    EXPECT_EQ(json["version"], 1);
    EXPECT_EQ(json["disabled"], start_off);
    EXPECT_EQ(json["key"]["pub"], encode_base64url((*host)->key.pub));
    EXPECT_EQ(current_computer_name(**host), "desk");
    // A host has no id until it is registered, and a first start does not register it.
    EXPECT_FALSE(host_id(**host));

    // The next start reads the same key back.
    auto again = start_remote_host(config_with(file_store(dir)));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)->key, (*host)->key);
  }
}

// Replacing a damaged key with a new one would destroy the host's identity, so the start must fail
// and leave the file byte for byte as it was. The rows also fix the order of the checks: a key
// that is mere text lacks both parts and is reported as "no jwk".
TEST(RemoteHostStart, StoredKeyThatDoesNotLoadLeavesFileAlone) {
  KeyPair other = generate_key_pair();
  Json good = export_key_pair_jwk(generate_key_pair());
  struct Case {
    Json key;
    std::string error;
  } cases[] = {
      {Json{{"jwk", good["jwk"]}}, "the stored host key does not load: no pub"},
      {Json{{"jwk", good["jwk"]}, {"pub", 5}}, "the stored host key does not load: no pub"},
      {Json{{"pub", good["pub"]}}, "the stored host key does not load: no jwk"},
      {Json("text"), "the stored host key does not load: no jwk"},
      {Json{{"jwk", good["jwk"]}, {"pub", encode_base64url(other.pub)}},
       "the stored host key does not load: the public key is not the JWK's"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    fs::path file = dir / "remote" / "remote.json";
    fs::create_directories(file.parent_path());
    std::string text = dump_pretty(Json{{"version", 1}, {"key", c.key}}) + "\n";
    // The stream is a temporary that closes at the end of this statement, so the text is in the
    // file before the host starts.
    std::ofstream(file) << text;
    auto host = start_remote_host(config_with(file_store(dir)));
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error(), c.error);
    EXPECT_EQ(*read_file(file), text);
    EXPECT_FALSE(fs::exists(dir / "remote" / "remote-log.json"));
  }
}

TEST(RemoteHostStart, OpenLogEntriesCloseAsHostStopped) {
  auto store = std::make_shared<CountingStore>();
  // An entry without a disconnect time is still open. The three rows are a closed one, an open one
  // without an outcome, and an open one that already has its outcome.
  std::vector<LogEntry> old = {
      {1, "channel", "s", "Phone", 10, 20, "revoked", nullptr},
      {2, "channel", "s", "Phone", 30, std::nullopt, std::nullopt, nullptr},
      {3, "pairing", "t", "Pad", 40, std::nullopt, "allowed", nullptr},
  };
  // Saved through the inner store, so the counters still stand at zero when the host starts.
  ASSERT_TRUE(store->inner.save_log(old));
  auto host = start_remote_host(config_with(store, 5'000));
  ASSERT_TRUE(host);
  auto log = *store->inner.load_log();
  EXPECT_EQ(store->log_saves, 1);
  EXPECT_EQ(store->state_saves, 1);
  EXPECT_EQ(log[0], old[0]);
  EXPECT_EQ(log[1].disconnected_at, 5'000);
  EXPECT_EQ(log[1].outcome, "host stopped");
  EXPECT_EQ(log[2].disconnected_at, 5'000);
  // Closing adds the missing time but keeps an outcome that was already there; only the entry
  // without one became "host stopped".
  EXPECT_EQ(log[2].outcome, "allowed");

  // Nothing open: nothing saved.
  auto quiet = start_remote_host(config_with(store, 6'000));
  ASSERT_TRUE(quiet);
  EXPECT_EQ(store->log_saves, 1);
}

// A log that does not load at the start (its first two reads did not
// finish): a save while it still does not read fails and writes nothing;
// the next one reads it, ends what it left open and keeps it before this
// run's entries, whose ids stay theirs (stored ones in their way are
// numbered again below them).
struct UnreadLogStore : CountingStore {
  std::atomic<int> failing_reads{2};
  KitResult<std::vector<LogEntry>> load_log() override {
    // fetch_sub returns the value before the subtraction: the first two calls see 2 and 1 and
    // fail, the third sees 0 and reads. The count may go below zero without harm.
    if (failing_reads.fetch_sub(1) > 0) return kit_fail("remote-log.json could not be read; it is left as it is");
    return inner.load_log();
  }
};

TEST(ScreenLog, ALogThatDidNotLoadIsKeptBesideTheRunsEntries) {
  // Runs once with stored ids that follow on closely and once with a high last id, so that the
  // merge is tried with both.
  for (std::uint64_t stored_last : {3u, 7000u}) {
    SCOPED_TRACE(stored_last);
    auto store = std::make_shared<UnreadLogStore>();
    const std::vector<LogEntry> old = {
        {1, "channel", "s", "Phone", 10, 20, "revoked", nullptr},
        {2, "channel", "s", "Phone", 30, std::nullopt, std::nullopt, nullptr},
        {stored_last, "pairing", "t", "Pad", 40, std::nullopt, "allowed", nullptr},
    };
    ASSERT_TRUE(store->inner.save_log(old));
    auto host = start_remote_host(config_with(store, 5'000));
    ASSERT_TRUE(host) << host.error();
    const std::uint64_t first = add_log_entry(**host, "channel", "u", "Laptop", nullptr);
    EXPECT_FALSE(wait_for_host_saves(**host));
    // The failed save must not have put this run's entry in place of the stored ones, nor closed
    // the open ones.
    EXPECT_EQ(*store->inner.load_log(), old);
    const std::uint64_t second = add_log_entry(**host, "channel", "u", "Laptop", nullptr);
    ASSERT_TRUE(wait_for_host_saves(**host));
    end_log_entry(**host, first, "revoked", true);
    ASSERT_TRUE(wait_for_host_saves(**host));

    auto log = *store->inner.load_log();
    ASSERT_EQ(log.size(), 5u);
    // Ids are left out of this comparison because the merge may renumber stored entries; kind and
    // connect time must survive.
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(log[i].kind, old[i].kind);
      EXPECT_EQ(log[i].connected_at, old[i].connected_at);
    }
    EXPECT_EQ(log[1].outcome, "host stopped");
    EXPECT_EQ(log[1].disconnected_at, 5'000);
    // Callers keep the id that add_log_entry() returned and end the entry with it later, as done
    // above after the merge, so the merge must not change it.
    EXPECT_EQ(log[3].id, first);
    EXPECT_EQ(log[3].outcome, "revoked");
    EXPECT_EQ(log[4].id, second);
    for (std::size_t i = 1; i < log.size(); ++i) EXPECT_LT(log[i - 1].id, log[i].id) << i;
  }
}

TEST(ScreenLog, LimitIdsOutcomesAndRecent) {
  auto store = std::make_shared<CountingStore>();
  auto cfg = config_with(store);
  cfg.log_limit = 1000;
  auto host = *start_remote_host(cfg);
  for (int i = 0; i < 1001; ++i) add_log_entry(*host, "channel", "s", "Phone", nullptr);
  wait_for_host_saves(*host);
  auto log = *store->inner.load_log();
  ASSERT_EQ(log.size(), 1000u);
  // With 1001 entries and a limit of 1000 the oldest goes. Ids are not reused or shifted: the log
  // now runs from 2 to 1001.
  EXPECT_EQ(log.front().id, 2u);
  EXPECT_EQ(log.back().id, 1001u);

  // The first outcome stays: the later "revoked" does not replace "allowed", and the entry is
  // closed once both calls are done.
  end_log_entry(*host, 1001, "allowed", false);
  end_log_entry(*host, 1001, "revoked", true);
  // An unknown id is ignored, and the entries checked below stay as they were.
  end_log_entry(*host, 99999, "nothing", true);
  // Returns the newest first: ids 1001, 1000 and 999.
  auto recent = recent_log(*host, 3);
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0].id, 1001u);
  EXPECT_EQ(recent[2].id, 999u);
  EXPECT_EQ(recent[0].outcome, "allowed");
  EXPECT_EQ(recent[0].disconnected_at, 1'000);
  wait_for_host_saves(*host);
  EXPECT_EQ(store->inner.load_log()->back(), recent[0]);

  auto zero = config_with(std::make_shared<MemoryStore>());
  // A limit of 0 still keeps the newest entry, so of the two added below only the one with id 2
  // remains.
  zero.log_limit = 0;
  auto small = *start_remote_host(zero);
  add_log_entry(*small, "pairing", "a", "A", nullptr);
  add_log_entry(*small, "pairing", "b", "B", nullptr);
  ASSERT_EQ(recent_log(*small, 10).size(), 1u);
  EXPECT_EQ(recent_log(*small, 10)[0].id, 2u);
}

TEST(ScreenList, SummariesAndBriefs) {
  auto host = *start_remote_host(config_with(std::make_shared<MemoryStore>()));
  host->state.value.screens = {
      Screen{"a", "Phone", "ios", "P", "K", 5, 9, PushRegistration{"apns", "t", true}},
      Screen{"b", "Pad", "ipados", "Q", std::nullopt, 6, std::nullopt, std::nullopt},
  };
  // Online state is not stored with the screens; the list asks this callback, which names only the
  // second one.
  host->online_screens = [] { return std::vector<std::string>{"b"}; };
  Json list = screens_to_json(list_screens(*host), "a");
  // The exact text fixes the members and their order. The list tells whether a signing key exists
  // without giving the key, and names the push service without its token. A missing time or
  // service is written as null, not left out.
  EXPECT_EQ(dump_compact(list),
            R"([{"id":"a","name":"Phone","platform":"ios","pairedAt":5,"lastSeen":9,"online":false,"signing":true,"push":"apns","self":true},)"
            R"({"id":"b","name":"Pad","platform":"ipados","pairedAt":6,"lastSeen":null,"online":true,"signing":false,"push":null,"self":false}])");
  // The brief form differs from the list in "push", here a plain true or false, and has no
  // "online", "lastSeen" or "self".
  EXPECT_EQ(dump_compact(screen_brief(host->state.value.screens[0])),
            R"({"id":"a","name":"Phone","platform":"ios","pairedAt":5,"signing":true,"push":true})");
}

// Many threads change the state and save at once while another reads the
// file: every read parses, and the file ends as the last state in memory.
TEST(StateSaves, ConcurrentSavesNeverTearAndNewestWins) {
  test::TempDir dir;
  auto host = *start_remote_host(config_with(file_store(dir)));
  host->state.value.registration = Registration{"https://relay", "h", SecretText("secret"), "o"};
  fs::path file = dir / "remote" / "remote.json";
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    do {
      // The first start has already written the file, so a failed read counts as bad too: the file
      // must not be missing even for a moment while it is replaced.
      auto text = read_file(file);
      if (!text || !parse_strict(*text) || text->back() != '\n') ++bad;
      ++reads;
    } while (!done);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      // The saves begin once the reader reads, so that they meet.
      while (reads == 0) std::this_thread::yield();
      for (int i = 0; i < 20; ++i) {
        {
          // The lock covers the change only and is released before the save below.
          std::lock_guard lock(host->state.mutex);
          auto& screens = host->state.value.screens;
          // Names run from 0 to 300 characters, so the file grows and shrinks between saves; a
          // shorter text written over a longer one would leave a tail that does not parse.
          screens.push_back(Screen{fmt::format("s{}-{}", t, i), std::string(50 * (i % 7), 'n'), "ios", "P",
                                   std::nullopt, i, std::nullopt, std::nullopt});
          if (screens.size() > 12) screens.erase(screens.begin());
        }
        save_host_state(*host);
      }
    });
  }
  for (auto& w : writers) w.join();
  // Waits before the reader is told to stop, so the reader keeps checking until the last save is
  // done.
  wait_for_host_saves(*host);
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(reads, 0);
  auto stored = file_store(dir)->load_state();
  ASSERT_TRUE(stored && *stored) << (stored ? "" : stored.error());
  EXPECT_EQ(**stored, host->state.value);
  // A leftover temporary file would mean that a save did not finish its replacement.
  for (auto& e : fs::directory_iterator(dir / "remote"))
    EXPECT_FALSE(e.path().filename().string().find(".tmp") != std::string::npos) << e.path();
}

// Saved copies never go back in time: each one holds at least every change
// the one stored before it held.
TEST(StateSaves, StoredCopiesOnlyMoveForward) {
  struct Recording : StateStore {
    std::mutex mutex;
    std::vector<std::size_t> stored;
    KitResult<std::optional<HostState>> load_state() override { return std::optional<HostState>(); }
    KitStatus save_state(const HostState& s) override {
      // Gives other threads a chance to run just before the copy is recorded, which makes an
      // overtaking save more likely to show.
      std::this_thread::yield();
      std::lock_guard lock(mutex);
      // The list only grows in this test, so its length tells how recent a copy is.
      stored.push_back(s.seen.size());
      return {};
    }
    KitResult<std::vector<LogEntry>> load_log() override { return std::vector<LogEntry>(); }
    KitStatus save_log(const std::vector<LogEntry>&) override { return {}; }
  };
  auto store = std::make_shared<Recording>();
  auto host = *start_remote_host(config_with(store));
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        {
          std::lock_guard lock(host->state.mutex);
          host->state.value.seen.push_back(Seen{"k", 1});
        }
        save_host_state(*host);
      }
    });
  }
  for (auto& w : writers) w.join();
  wait_for_host_saves(*host);
  // The number of saves is left open, since several requests may be met by one stored copy; only
  // their order and the last one count.
  ASSERT_FALSE(store->stored.empty());
  EXPECT_TRUE(std::is_sorted(store->stored.begin(), store->stored.end()));
  // Eight threads add 500 entries each, so the final copy must hold 4000.
  EXPECT_EQ(store->stored.back(), 4000u);
}

}  // namespace
}  // namespace ax::remote_kit
