/*
 * Keeps machine tests in a map by id and carries out start, look-up, cancel and trust on them. A
 * start validates the request, makes room, then spawns a watch that enforces the time limit and a
 * guarded run that ends the watch when it is done. Tests are held by shared pointer, so a caller
 * or a task can go on using one after the map has let it go. Removal goes through drop_locked,
 * which stops the tasks and deletes the pinned key file.
 */
#include "machine_test/test_registry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "machine_test/probe_readers.hpp"
#include "machines/machine_records.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

std::int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Rounds to the nearest second for the sentence shown: 30000 gives 30, 1500 gives 2.
std::int64_t limit_seconds(std::int64_t limit_ms) {
  return static_cast<std::int64_t>(std::llround(static_cast<double>(limit_ms) / 1000.0));
}

// The shared pointer is a by-value parameter, so the coroutine's frame keeps the test alive
// through the sleep. The result of finish_test decides whether the test is cancelled.
Task<void> watch_test_time_limit(std::shared_ptr<MachineTest> test, std::int64_t limit_ms) {
  co_await sleep_for(std::chrono::milliseconds(limit_ms));
  if (test->finish_test("timeout", limit_seconds(limit_ms))) test->cancel();
}

Task<void> guard_test_run(std::shared_ptr<MachineTest> test, std::shared_ptr<const MachineTestEnv> env,
                          std::shared_ptr<SpawnedTask> watch) {
  bool fault = false;
  try {
    co_await run_machine_test(test, env);
  } catch (...) {
    // A removed test is cancelled before its tasks are aborted: its abort
    // is no fault of the run.
    fault = !test->cancel_requested();
  }
  if (fault) {
    if (auto running = test->running_step()) test->set_step_verdict(*running, "fail", "The test itself failed.");
    test->skip_open_steps("Skipped.");
  }
  // Without this the watch would sleep out the rest of the limit and hold the test in memory until
  // then.
  watch->abort();
}

// These prefixes match the names capture_new_key gives its folder and its pinned file. A new kind
// of work file needs its prefix here, or leftovers of an earlier process stay in the folder.
bool is_work_file(const std::string& name) { return name.starts_with("vq-hostkey-") || name.starts_with("vq-pinned-"); }

}  // namespace

std::int64_t machine_test_limit_ms() {
  auto text = read_env_nonempty("PELORCAST_MACHINE_TEST_MS");
  if (!text) return 30000;
  std::string_view v = *text;
  // from_chars takes no leading plus, so one is removed first: "+5000" gives 5000, while "++5",
  // "-5" and "5s" fall back to 30000.
  if (v.starts_with('+')) v.remove_prefix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n == 0) return 30000;
  // Past what a timer takes, the limit is as good as none.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX / 1'000'000);
  // The cap is 9223372036854 ms, the largest count whose nanoseconds still fit a signed 64-bit
  // number.
  return static_cast<std::int64_t>(std::min(n, kMax));
}

// Clears what an earlier process left behind. remove_all serves both kinds of leftover, since a
// capture is a folder and a pinned key is a file; other names are left alone. A work folder that
// doesn't exist gives an empty range.
MachineTestRegistry::MachineTestRegistry(MachineTestRegistryDeps deps) : deps_(std::move(deps)) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(deps_.work_folder, ec))
    if (is_work_file(entry.path().filename().string())) fs::remove_all(entry.path(), ec);
}

MachineTestRegistry::~MachineTestRegistry() { stop_all(); }

std::int64_t MachineTestRegistry::now() const { return deps_.now ? deps_.now() : wall_clock_ms(); }

std::int64_t MachineTestRegistry::limit_ms() const { return deps_.limit_ms.value_or(machine_test_limit_ms()); }

// The caller holds mu_. The test is cancelled before its tasks are aborted, because guard_test_run
// asks cancel_requested to tell an abort from a fault. The erase comes last and invalidates `it`.
void MachineTestRegistry::drop_locked(std::map<std::string, Entry>::iterator it) {
  Entry& e = it->second;
  e.test->cancel();
  if (e.run) e.run->abort();
  if (e.watch) e.watch->abort();
  if (auto pinned = e.test->pinned_known_hosts()) {
    std::error_code ec;
    fs::remove(*pinned, ec);
  }
  tests_.erase(it);
}

Result<Json> MachineTestRegistry::start(const Json& body, std::optional<KnownMachine> machine, bool login_needed) {
  static const Json kNull = nullptr;
  // Returns a reference, hence the static null: a missing member, or a body that isn't an object,
  // reads as null and is left to the readers to judge.
  auto member = [&body](const char* key) -> const Json& {
    if (!body.is_object()) return kNull;
    auto it = body.find(key);
    return it == body.end() ? kNull : *it;
  };
  auto target = read_machine_target(member("target"));
  if (!target) return std::unexpected(target.error());
  auto port = read_machine_port(member("port"));
  if (!port) return std::unexpected(port.error());
  MachineTestInput input;
  input.target = std::move(*target);
  if (*port) input.port = static_cast<std::uint16_t>(**port);
  auto identity_file = read_machine_identity_file(member("identityFile"));
  if (!identity_file) return std::unexpected(identity_file.error());
  input.identity_file = std::move(*identity_file);
  if (machine) input.machine_id = machine->id;
  input.login_needed = login_needed;

  const std::int64_t limit = limit_ms();
  (void)make_private_dirs(deps_.work_folder);
  MachineTestEnv env = deps_.make_env ? deps_.make_env(deps_.work_folder) : system_machine_test_env(deps_.work_folder);
  if (machine) env.ask_host = std::move(machine->ask_host);
  auto shared_env = std::make_shared<const MachineTestEnv>(std::move(env));

  // Taken after the input has been checked, so a refused request removes no older test.
  std::lock_guard lock(mu_);
  const std::int64_t at = now();
  for (auto it = tests_.begin(); it != tests_.end();) {
    auto finished = it->second.test->finished_at();
    // The successor is taken first because drop_locked erases `it`. A test that finished exactly
    // 900000 ms ago stays; at 900001 ms it goes.
    auto next = std::next(it);
    if (finished && at - *finished > kFinishedTestKeptMs) drop_locked(it);
    it = next;
  }
  // Goes down to 29 so that the new test makes 30. Age is counted from the start, so a test that
  // is still running can be the one removed.
  while (tests_.size() > kMaxMachineTests - 1) {
    auto oldest = tests_.begin();
    for (auto it = tests_.begin(); it != tests_.end(); ++it)
      if (it->second.test->started_at() < oldest->second.test->started_at()) oldest = it;
    drop_locked(oldest);
  }
  std::string id;
  do id = "mt-" + random_hex(8);
  while (tests_.contains(id));
  TestClock clock = deps_.now ? deps_.now : TestClock(wall_clock_ms);
  auto test = std::make_shared<MachineTest>(id, std::move(input), clock);
  Entry entry{test, nullptr, nullptr};
  // The watch is spawned first because the guard needs its handle to stop it.
  entry.watch = spawn_task(deps_.ex, watch_test_time_limit(test, limit));
  entry.run = spawn_task(deps_.ex, guard_test_run(test, shared_env, entry.watch));
  tests_.emplace(id, entry);
  return test->to_json(limit);
}

// Hands out a shared pointer, so the lock is free again before the caller asks the test for its
// JSON.
std::shared_ptr<MachineTest> MachineTestRegistry::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = tests_.find(id);
  return it == tests_.end() ? nullptr : it->second.test;
}

std::optional<Json> MachineTestRegistry::get(const std::string& id) const {
  auto test = find(id);
  if (!test) return std::nullopt;
  return test->to_json(limit_ms());
}

std::optional<Json> MachineTestRegistry::cancel(const std::string& id) {
  auto test = find(id);
  if (!test) return std::nullopt;
  if (test->finish_test("cancelled", limit_seconds(limit_ms()))) test->cancel();
  return test->to_json(limit_ms());
}

// The outer optional says whether the test exists, the inner Result whether the trust worked.
std::optional<Result<Json>> MachineTestRegistry::trust_blocking(const std::string& id) {
  auto test = find(id);
  if (!test) return std::nullopt;
  auto key = test->trust_offer();
  if (!key) return Result<Json>(fail("bad_request", "There is no new host key to trust in this test."));
  // The check and the append under one hold: two trusts at once append
  // the lines once.
  std::lock_guard trusting(trust_mu_);
  if (!test->trusted()) {
    if (auto written = append_known_hosts_lines(key->known_hosts_file, key->lines); !written)
      return Result<Json>(std::unexpected(written.error()));
    // Set after the append has succeeded, so a failed write can be tried again.
    test->set_trusted();
    test->mark_host_key_trusted(fmt::format("Trusted: {} {} added to {}.", key->key_type, key->fingerprint,
                                            tilde_path(key->known_hosts_file, home_folder_text())));
  }
  return Result<Json>(test->to_json(limit_ms()));
}

void MachineTestRegistry::stop_all() {
  std::lock_guard lock(mu_);
  while (!tests_.empty()) drop_locked(tests_.begin());
}

// The file's lock is held from the read to the write, so the decision about the leading line feed
// still holds when the text goes in.
Status append_known_hosts_lines(const fs::path& file, const std::vector<std::string>& lines) {
  auto guard = lock_state_file(file);
  if (file.has_parent_path())
    if (auto made = make_private_dirs(file.parent_path()); !made) return made;
  std::string before = read_file(file).value_or("");
  std::string text;
  // Without it, the first new entry would run on from the last old one and make a single
  // unreadable line.
  if (!before.empty() && !before.ends_with('\n')) text += '\n';
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  text += '\n';
  // The mode 0600 applies when this call creates the file; an existing one keeps its mode.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail("bad_request", std::strerror(errno));
  bool ok = write_all_to_fd(fd, text);
  // Kept because close may overwrite errno before the message is built.
  int saved = errno;
  ::close(fd);
  if (!ok) return fail("bad_request", std::strerror(saved));
  return {};
}

}  // namespace ax
