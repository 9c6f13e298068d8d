// The macOS process table over records laid out as its kernel writes them
// (little-endian, as on every Mac the host runs on): a kernel stand-in
// answers the calls from its table and counts them.
#include "procs/bsd_process_records.hpp"

#include <signal.h>

#include <cstring>
#include <map>

#include <gtest/gtest.h>

namespace ax {
namespace {

// Copies the value's bytes into the record in the host's own byte order, which is why the records
// match only a little-endian layout. memcpy lets `at` be any offset without regard to alignment.
// Nothing checks the range: `at + sizeof value` must lie within the vector.
template <class T>
void put_at(std::vector<unsigned char>& bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// The tests fill this by position, as in `{2, 77, 88, "node", ...}`, so the order of the fields
// matters: swapping `ppid` and `pgid` would still compile and change what the records say.
struct BsdRecordFields {
  std::uint32_t status = 2;  // running
  std::uint32_t ppid = 1;
  std::uint32_t pgid = 0;
  std::string command;  // at most 16 bytes
  std::uint64_t start_seconds = 0;
  std::uint64_t start_micros = 0;
};

std::vector<unsigned char> bsd_record(const BsdRecordFields& f) {
  std::vector<unsigned char> r(kBsdInfoSize, 0);
  put_at<std::uint32_t>(r, 4, f.status);
  put_at<std::uint32_t>(r, 16, f.ppid);
  // Copies no NUL. A shorter name is ended by the zero fill, while a 16-byte name uses the whole
  // field, which is the case the "sixteen-letters!" check needs.
  std::memcpy(r.data() + 48, f.command.data(), std::min<std::size_t>(f.command.size(), 16));
  put_at<std::uint32_t>(r, 100, f.pgid);
  put_at<std::uint64_t>(r, 120, f.start_seconds);
  put_at<std::uint64_t>(r, 128, f.start_micros);
  return r;
}

// count, the program's path, NUL padding, then the words (each NUL-ended).
std::vector<unsigned char> arguments_record(std::int32_t count, std::string_view path,
                                            std::vector<std::string_view> words, std::size_t padding = 3) {
  // The count is written as given and not compared with the words, so a test can build a record
  // that claims five arguments and holds two.
  std::vector<unsigned char> r(4);
  put_at<std::int32_t>(r, 0, count);
  r.insert(r.end(), path.begin(), path.end());
  // One zero ends the path and `padding` more follow it; with padding 0 the first word starts
  // right after the path's NUL.
  r.insert(r.end(), 1 + padding, 0);
  for (auto w : words) {
    r.insert(r.end(), w.begin(), w.end());
    r.push_back(0);
  }
  return r;
}

// The functions from calls() hold a pointer to this object, so it must outlive them and stay in
// place. They read the maps at call time, so entries added after calls() still count.
struct KernelStandIn {
  std::vector<std::int32_t> first_ids;   // what the count call counts
  std::vector<std::int32_t> second_ids;  // what the listing call lists
  std::map<std::int32_t, std::vector<unsigned char>> infos;
  std::map<std::int32_t, int> info_written;  // else the whole record
  std::map<std::int32_t, std::vector<unsigned char>> arguments;
  std::optional<int> first_count;  // else first_ids.size()
  int list_calls = 0;
  std::vector<std::pair<std::int32_t, int>> signals;

  BsdProcessCalls calls() {
    BsdProcessCalls c;
    c.list_all_pids = [this](std::int32_t* ids, int bytes) {
      ++list_calls;
      // A null buffer asks for the count. `first_count` can replace it with 0 or -1 to play a
      // kernel that reports nothing or fails.
      if (!ids) return first_count.value_or(static_cast<int>(first_ids.size()));
      std::size_t room = static_cast<std::size_t>(bytes) / 4;
      std::size_t n = std::min(room, second_ids.size());
      std::copy_n(second_ids.begin(), n, ids);
      return static_cast<int>(second_ids.size());  // a kernel may count more than it wrote
    };
    // An unknown pid gives 0 bytes. `info_written` changes the returned length but not what is
    // copied, so a record can be complete in the buffer and still be reported as short.
    c.bsd_info = [this](std::int32_t pid, unsigned char* record, int size) {
      auto it = infos.find(pid);
      if (it == infos.end()) return 0;
      std::memcpy(record, it->second.data(), std::min<std::size_t>(size, it->second.size()));
      auto w = info_written.find(pid);
      return w != info_written.end() ? w->second : static_cast<int>(it->second.size());
    };
    c.process_arguments = [this](std::int32_t pid, unsigned char* record, std::size_t* size) {
      auto it = arguments.find(pid);
      if (it == arguments.end()) return false;
      // With a null record this just reports the size. Otherwise it copies what fits in the
      // caller's `*size`, then sets `*size` to the full length, which may exceed what was copied.
      if (record) std::memcpy(record, it->second.data(), std::min(*size, it->second.size()));
      *size = it->second.size();
      return true;
    };
    // Records the signal and reports success. The process stays in `infos`, so a later pass finds
    // it alive again.
    c.send_signal = [this](std::int32_t pid, int sig) {
      signals.emplace_back(pid, sig);
      return 0;
    };
    return c;
  }
};

TEST(BsdProcessRecords, InfoRecords) {
  auto whole = bsd_record({2, 77, 88, "node", 1'700'000'000, 123'456});
  auto info = read_bsd_info(whole, kBsdInfoSize);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ppid, 77);
  EXPECT_EQ(info->pgid, 88);
  EXPECT_EQ(info->command, "node");
  // 1'700'000'000 s * 1'000'000 + 123'456 µs.
  EXPECT_EQ(info->start_us, 1'700'000'000'123'456u);

  // The vector still has its full size here; the reported length alone makes the record short.
  EXPECT_FALSE(read_bsd_info(whole, kBsdInfoSize - 1)) << "a short record";
  EXPECT_FALSE(read_bsd_info(whole, 0));
  EXPECT_FALSE(read_bsd_info(bsd_record({kBsdZombieStatus, 1, 1, "z", 1, 1}), kBsdInfoSize)) << "a zombie";

  auto full_name = read_bsd_info(bsd_record({2, 1, 1, "sixteen-letters!", 1, 1}), kBsdInfoSize);
  ASSERT_TRUE(full_name);
  EXPECT_EQ(full_name->command, "sixteen-letters!") << "a name without its NUL is taken whole";
  // The literal is split because "\xffb" would be read as one hex escape. The byte 0xff is invalid
  // in UTF-8 and comes back as U+FFFD.
  auto bad = read_bsd_info(bsd_record({2, 1, 1, "a\xff" "b", 1, 1}), kBsdInfoSize);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->command, "a\xEF\xBF\xBD" "b");
}

TEST(BsdProcessRecords, ArgumentRecords) {
  struct Case {
    std::string name;
    std::vector<unsigned char> record;
    std::optional<std::vector<std::string>> want;
  };
  auto cut = arguments_record(2, "/bin/ls", {"ls", "-la"});
  // Drops the last NUL and the "a", so the record ends in "-l" and that partial word is still
  // expected.
  cut.resize(cut.size() - 2);  // ends inside "-la", without its NUL
  const Case cases[] = {
      {"count 0", arguments_record(0, "/bin/true", {"ENV=1"}), std::vector<std::string>{}},
      {"count below 0", arguments_record(-1, "/bin/true", {}), std::vector<std::string>{}},
      {"3 bytes", {1, 0, 0}, std::nullopt},
      {"nothing", {}, std::nullopt},
      {"empty argument kept", arguments_record(3, "/usr/bin/env", {"env", "", "x"}),
       std::vector<std::string>{"env", "", "x"}},
      {"environment after the count not read", arguments_record(1, "/bin/sh", {"sh", "HOME=/Users/me"}),
       std::vector<std::string>{"sh"}},
      {"no padding", arguments_record(1, "/bin/sh", {"sh"}, 0), std::vector<std::string>{"sh"}},
      {"cut by the end", cut, std::vector<std::string>{"ls", "-l"}},
      {"count beyond the record", arguments_record(5, "/bin/a", {"a", "b"}), std::vector<std::string>{"a", "b"}},
      {"invalid UTF-8 replaced", arguments_record(1, "/bin/a", {"\xc3"}), std::vector<std::string>{"\xEF\xBF\xBD"}},
  };
  // Compares optionals, so a record that can't be read (nullopt) stays distinct from a process
  // with no arguments (an empty list).
  for (const auto& c : cases) EXPECT_EQ(read_process_arguments_record(c.record), c.want) << c.name;
}

TEST(BsdProcessRecords, ArgumentsThroughTheCalls) {
  KernelStandIn kernel;
  kernel.arguments[10] = arguments_record(2, "/bin/echo", {"echo", ""});
  kernel.arguments[11] = {0, 0, 0};
  auto calls = kernel.calls();
  EXPECT_EQ(bsd_process_arguments(calls, 10), (std::vector<std::string>{"echo", ""}));
  EXPECT_FALSE(bsd_process_arguments(calls, 11)) << "a record shorter than 4 bytes";
  EXPECT_FALSE(bsd_process_arguments(calls, 12)) << "a record that cannot be read";
}

TEST(BsdProcessRecords, ListingAndIdentity) {
  KernelStandIn kernel;
  kernel.first_ids = {1, 5, 6, 7};
  // Seven ids are listed after a count of four, so the later ones reach the reader through its
  // spare slots.
  kernel.second_ids = {0, -3, 1, 5, 6, 7, 8};
  kernel.infos[1] = bsd_record({2, 0, 1, "launchd", 10, 1});
  kernel.infos[5] = bsd_record({2, 1, 5, "zsh", 20, 2});
  kernel.infos[6] = bsd_record({kBsdZombieStatus, 5, 5, "gone", 30, 3});
  kernel.infos[7] = bsd_record({2, 5, 5, "claude", 40, 4});
  kernel.info_written[8] = 100;  // a record the call did not fill
  kernel.infos[8] = bsd_record({2, 5, 5, "half", 50, 5});
  auto calls = kernel.calls();

  auto listed = bsd_list_processes(calls);
  std::vector<std::int32_t> pids;
  for (const auto& e : listed) pids.push_back(e.pid);
  EXPECT_EQ(pids, (std::vector<std::int32_t>{1, 5, 7})) << "no 0 or negative id, no zombie, no half record";
  // 40 s and 4 µs, in microseconds.
  EXPECT_EQ(listed[2].start_time, 40'000'004u);
  EXPECT_EQ(listed[2].ppid, 5);
  EXPECT_EQ(listed[2].pgid, 5);

  EXPECT_FALSE(bsd_process_identity(calls, 6)) << "a zombie";
  EXPECT_FALSE(bsd_process_identity(calls, 0));
  EXPECT_FALSE(bsd_process_identity(calls, -1));
  EXPECT_FALSE(bsd_process_identity(calls, 99));
  EXPECT_EQ(bsd_process_command_name(calls, 7), "claude");
  EXPECT_FALSE(bsd_process_command_name(calls, 6));
}

TEST(BsdProcessRecords, NoProcessesWithoutSecondCall) {
  for (int first : {0, -1}) {
    KernelStandIn kernel;
    kernel.first_count = first;
    // A live process waits in the second listing, so an unwanted second call would show in the
    // result as well as in `list_calls`.
    kernel.second_ids = {5};
    kernel.infos[5] = bsd_record({2, 1, 5, "zsh", 20, 2});
    EXPECT_TRUE(bsd_list_processes(kernel.calls()).empty());
    EXPECT_EQ(kernel.list_calls, 1) << first;
  }
}

TEST(BsdProcessRecords, StartedBetweenTheCallsUpToTheSpareSlots) {
  KernelStandIn kernel;
  kernel.first_ids = {100, 101};
  for (std::int32_t pid = 100; pid < 100 + 2 + kSparePidSlots + 10; ++pid) {
    kernel.second_ids.push_back(pid);
    kernel.infos[pid] = bsd_record({2, 1, 1, "p", static_cast<std::uint64_t>(pid), 0});
  }
  auto listed = bsd_list_processes(kernel.calls());
  ASSERT_EQ(listed.size(), static_cast<std::size_t>(2 + kSparePidSlots));
  EXPECT_EQ(listed.back().pid, 100 + 1 + kSparePidSlots);
}

TEST(BsdProcessRecords, SignalsOnlyTheSameProcess) {
  KernelStandIn kernel;
  kernel.infos[20] = bsd_record({2, 1, 20, "same", 500, 7});
  kernel.infos[21] = bsd_record({2, 1, 21, "reused", 900, 0});  // started after the record was made
  kernel.infos[22] = bsd_record({kBsdZombieStatus, 1, 22, "dying", 600, 0});
  auto calls = kernel.calls();
  // Each entry is start time, pid, ppid, pgid. Pid 20 matches its record (500 s + 7 µs); 21 now
  // starts at 900 s instead of 600 s; 22 has the right start but is a zombie; 23 has no record.
  std::vector<ProcessEntry> recorded = {
      {500'000'007, 20, 1, 20}, {600'000'000, 21, 1, 21}, {600'000'000, 22, 1, 22}, {1, 23, 1, 23}};

  bsd_signal_processes(calls, recorded, SIGTERM);
  EXPECT_EQ(kernel.signals, (std::vector<std::pair<std::int32_t, int>>{{20, SIGTERM}}));
  bsd_signal_processes(calls, recorded, SIGKILL);
  EXPECT_EQ(kernel.signals, (std::vector<std::pair<std::int32_t, int>>{{20, SIGTERM}, {20, SIGKILL}}))
      << "once per call";
}

}  // namespace
}  // namespace ax
