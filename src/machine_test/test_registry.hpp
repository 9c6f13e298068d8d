// The machine tests this host keeps in memory, and the operations behind
// the /api/vq/machine-tests routes: start a test, look at it, cancel it,
// and trust the new host key it found.
//
// Every test runs as two tasks: its run (test_runner.hpp), under a guard
// that turns a fault in the run into "The test itself failed.", and the
// watch of its whole-test limit (PELORCAST_MACHINE_TEST_MS, 30000 ms by
// default), which stops it with "Stopped: the whole test takes at most
// <n> s.". The registry holds at most 30 tests: starting one more removes
// the oldest (its tasks stopped); a finished test is dropped at the first
// start more than 15 minutes after it finished. A removed test's pinned
// known_hosts file goes with it. Nothing survives a restart.
//
// Trust appends the captured known_hosts lines, once, to the known_hosts
// file ssh reads (created 0600, its folders 0700), under that file's lock;
// a file that does not end with a line feed gets one first. Whether a test
// was trusted already and the append are under one lock, so trusts at the
// same time append once.
//
// Thread safety: every member may be called from any thread. The
// registry's lock and the trust lock are each taken before a test's, never
// together, and none across a wait.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/spawned_task.hpp"
#include "machine_test/test_runner.hpp"

namespace ax {

inline constexpr std::size_t kMaxMachineTests = 30;
inline constexpr std::int64_t kFinishedTestKeptMs = 900'000;

// PELORCAST_MACHINE_TEST_MS when it holds a whole decimal number (a
// leading "+" allowed) that fits 64 bits and is not 0; else 30000.
std::int64_t machine_test_limit_ms();

// A machine already added: its id and the question its host answers
// through the tunnel.
struct KnownMachine {
  std::string id;
  std::function<Task<HostAnswer>()> ask_host;
};

struct MachineTestRegistryDeps {
  boost::asio::any_io_executor ex;
  std::filesystem::path work_folder;     // made 0700; emptied at the start
  std::optional<std::int64_t> limit_ms;  // none: machine_test_limit_ms()
  TestClock now;                         // none: the wall clock
  // The run's reach of the world (none: system_machine_test_env).
  std::function<MachineTestEnv(const std::filesystem::path& work_folder)> make_env;
};

class MachineTestRegistry {
 public:
  explicit MachineTestRegistry(MachineTestRegistryDeps deps);
  ~MachineTestRegistry();
  MachineTestRegistry(const MachineTestRegistry&) = delete;
  MachineTestRegistry& operator=(const MachineTestRegistry&) = delete;

  // The test's JSON, or the refusal of its target or port (code
  // "bad_request" with the sentence). `login_needed`: whether the
  // machine's sessions run on its own Claude Code login.
  Result<Json> start(const Json& body, std::optional<KnownMachine> machine, bool login_needed = true);
  // None for an unknown test.
  std::optional<Json> get(const std::string& id) const;
  std::optional<Json> cancel(const std::string& id);
  // None for an unknown test; a refusal ("bad_request": no key to trust,
  // or the system's reason the file could not be written). Blocks: run it
  // on the blocking pool.
  std::optional<Result<Json>> trust_blocking(const std::string& id);

  std::int64_t limit_ms() const;
  std::shared_ptr<MachineTest> find(const std::string& id) const;
  // Stops every test's tasks (the host's stop).
  void stop_all();

 private:
  struct Entry {
    std::shared_ptr<MachineTest> test;
    std::shared_ptr<SpawnedTask> run;
    std::shared_ptr<SpawnedTask> watch;
  };
  std::int64_t now() const;
  void drop_locked(std::map<std::string, Entry>::iterator it);

  MachineTestRegistryDeps deps_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> tests_;
  std::mutex trust_mu_;
};

// Appends the lines to the known_hosts file, as trust does. Blocks.
Status append_known_hosts_lines(const std::filesystem::path& file, const std::vector<std::string>& lines);

}  // namespace ax
