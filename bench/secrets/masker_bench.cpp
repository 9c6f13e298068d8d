// Masking 10 MB of text with 50, 300 and 1,000 secrets of mixed shapes, a
// few hundred of their forms scattered through it. The headline row is the
// masker's build and one masking of the text together, beside `grep -F -c`
// over the same text with the masker's literal forms as its patterns in the
// same run: grep's figure is its whole process, started straight from the
// bench with no shell between (its start, compiling the forms, the scan),
// so the build belongs beside it; grep's start alone is measured in turns
// with it and given beside its figure. grep's count goes into a file
// and is checked, so grep reads the whole text (with its output on
// /dev/null GNU grep stops at the first match). Then the masking alone with
// a built masker, and the build alone.
//
// A tool call's masking through the vault's kept masker (the needs' texts
// of an approval): a 2 KB command text masked with the vault of 1,000
// secrets unchanged since the last call, beside the masking of the same
// text with the built masker (the text's own work) and beside a masker
// built from the vault for the call.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/random.hpp"
#include "secrets/secret_masker.hpp"
#include "secrets/vault_masker.hpp"

namespace {

std::vector<std::pair<std::string, std::string>> secrets(int count) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < count; ++i) {
    std::string value = "sk-" + ax::random_hex(12);
    if (i % 3 == 0) value += " with space/" + std::to_string(i);
    out.emplace_back("SECRET_" + std::to_string(i), value);
  }
  return out;
}

// The text, and in `with_forms` the number of its lines that hold a form.
std::string text_with(const std::vector<std::pair<std::string, std::string>>& s, long* with_forms = nullptr) {
  std::string text;
  std::size_t n = 0;
  long lines = 0;
  while (text.size() < 10'000'000) {
    text += "log line " + std::to_string(n) + " nothing to see here, some json {\"a\":1,\"b\":\"c\"} and a url ?q=1\n";
    if (++n % 500 != 0) continue;
    ++lines;
    text += "token=" + s[n % s.size()].second + " b64=" + ax::base64_encode(ax::as_bytes(s[(n + 1) % s.size()].second)) +
            " url=https://x.test/?k=" + ax::percent_encode_component(s[(n + 2) % s.size()].second) + "&q=a%20b\n";
  }
  if (with_forms) *with_forms = lines;
  return text;
}

// The headline: what grep's figure holds for the masker, building it from
// the secrets, then masking the text once.
void BM_BuildAndMask(benchmark::State& state) {
  auto s = secrets(static_cast<int>(state.range(0)));
  std::string text = text_with(s);
  for (auto _ : state) {
    auto masker = ax::build_secret_masker(s);
    benchmark::DoNotOptimize(ax::mask_secret_values(masker, text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BuildAndMask)->Arg(50)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The masking alone, the masker built before.
void BM_MaskTenMegabytes(benchmark::State& state) {
  auto s = secrets(static_cast<int>(state.range(0)));
  auto masker = ax::build_secret_masker(s);
  std::string text = text_with(s);
  for (auto _ : state) benchmark::DoNotOptimize(ax::mask_secret_values(masker, text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MaskTenMegabytes)->Arg(50)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);

// One run of grep with `args`, started straight from here (no shell
// between), its standard output into `out`, LC_ALL=C; whether it ended
// with 0 or 1 (1: nothing matched).
bool run_grep(const std::vector<std::string>& args, const std::filesystem::path& out) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("grep"));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text{"LC_ALL=C"};
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("LC_ALL=")) env_text.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "grep", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return false;
  return WEXITSTATUS(status) <= 1;
}

// The peer: grep -F over the same text, one pattern per literal form, its
// count of matching lines written to a file and checked. grep is started
// straight from here, as the masker's figure holds no process of its own
// either; what grep's figure still holds beside the masker's, its own
// start (the program loaded, its libraries linked, its locale), is
// measured in turns with it, untimed: grep on an empty list of forms and
// an empty text, `start_ms` a run, and `less_start_ms` the figure without it.
void BM_GrepFixedPeer(benchmark::State& state) {
  auto s = secrets(static_cast<int>(state.range(0)));
  auto masker = ax::build_secret_masker(s);
  auto dir = std::filesystem::temp_directory_path() / fmt::format("bench-masker-{}", ax::random_hex(6));
  std::filesystem::create_directories(dir);
  long expected = 0;
  {
    std::ofstream forms(dir / "forms");
    for (const auto& l : masker.literals) forms << l.text << '\n';
    std::ofstream(dir / "text") << text_with(s, &expected);
    std::ofstream(dir / "none");
  }
  const std::vector<std::string> scan{"-F", "-c", "-f", (dir / "forms").string(), (dir / "text").string()};
  const std::vector<std::string> start{"-F", "-c", "-f", (dir / "none").string(), (dir / "none").string()};
  double scan_seconds = 0, start_seconds = 0;
  for (auto _ : state) {
    const auto scan_began = std::chrono::steady_clock::now();
    if (!run_grep(scan, dir / "count")) {
      state.SkipWithError("grep did not run");
      break;
    }
    scan_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - scan_began).count();
    state.PauseTiming();
    long counted = -1;
    std::ifstream(dir / "count") >> counted;
    if (counted != expected) state.SkipWithError(fmt::format("grep counted {} lines, not {}", counted, expected).c_str());
    const auto began = std::chrono::steady_clock::now();
    if (!run_grep(start, dir / "started")) state.SkipWithError("grep did not start on nothing");
    start_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(dir / "text")));
  if (state.iterations() > 0) {
    const double runs = static_cast<double>(state.iterations());
    state.counters["start_ms"] = start_seconds * 1e3 / runs;
    state.counters["less_start_ms"] = (scan_seconds - start_seconds) * 1e3 / runs;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_GrepFixedPeer)->Arg(50)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BuildMasker(benchmark::State& state) {
  auto s = secrets(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ax::build_secret_masker(s));
}
BENCHMARK(BM_BuildMasker)->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A vault of `count` secrets (the bench's shapes) in a fresh folder.
struct BenchVault {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("bench-masker-vault-" + ax::random_hex(8));
  std::shared_ptr<ax::SecretVault> vault;
  std::vector<std::pair<std::string, std::string>> pairs;

  explicit BenchVault(int count) : pairs(secrets(count)) {
    std::filesystem::create_directories(dir);
    boost::asio::io_context io;
    auto loaded = boost::asio::co_spawn(io, ax::load_secrets_vault(dir, ax::FileKeyStore{dir / "secrets-key.json"}),
                                        boost::asio::use_future);
    io.run();
    vault = *loaded.get();
    (void)vault->change([&](ax::VaultContents& c) {
      for (const auto& [name, value] : pairs) {
        ax::SecretRow row;
        row.id = ax::uuid_v4();
        row.name = name;
        row.value = value;
        row.mine = true;
        c.secrets.push_back(std::move(row));
      }
      return true;
    });
  }
  ~BenchVault() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// About 2 KB of a command a tool call asks to run, two of the values in it.
std::string command_text(const std::vector<std::pair<std::string, std::string>>& s) {
  std::string text = "curl -sS -H 'Authorization: Bearer " + s[7].second + "' -H 'X-Other: " +
                     ax::base64_encode(ax::as_bytes(s[11].second)) + "' https://api.example.test/v1/items?page=2";
  while (text.size() < 2000) text += " && echo 'another step of the script, nothing secret in it'";
  return text;
}

void BM_ToolCallVaultUnchanged(benchmark::State& state) {
  BenchVault v(static_cast<int>(state.range(0)));
  ax::VaultMasker kept;
  const std::string text = command_text(v.pairs);
  if (kept.mask(*v.vault, text).find("[secret SECRET_7]") == std::string::npos) state.SkipWithError("not masked");
  for (auto _ : state) benchmark::DoNotOptimize(kept.mask(*v.vault, text));
}
BENCHMARK(BM_ToolCallVaultUnchanged)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ToolCallTextAlone(benchmark::State& state) {
  auto s = secrets(static_cast<int>(state.range(0)));
  auto masker = ax::build_secret_masker(s);
  const std::string text = command_text(s);
  for (auto _ : state) benchmark::DoNotOptimize(ax::mask_secret_values(masker, text));
}
BENCHMARK(BM_ToolCallTextAlone)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ToolCallMaskerBuiltForIt(benchmark::State& state) {
  BenchVault v(static_cast<int>(state.range(0)));
  const std::string text = command_text(v.pairs);
  for (auto _ : state) {
    std::vector<std::pair<std::string, std::string>> pairs;
    v.vault->read([&](const ax::VaultContents& c) {
      for (const auto& row : c.secrets) pairs.emplace_back(row.name, row.value);
    });
    benchmark::DoNotOptimize(ax::mask_secret_values(ax::build_secret_masker(pairs), text));
  }
}
BENCHMARK(BM_ToolCallMaskerBuiltForIt)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

