// The vault under the usage log: one recorded use (the row, the trim to 200
// rows per secret and the whole vault sealed and written) and the list
// answer, with 10 and 100 secrets that each hold their full 200 rows.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/random.hpp"
#include "secrets/secret_use.hpp"
#include "secrets/secrets_api.hpp"

namespace {

namespace fs = std::filesystem;

// Members are destroyed in reverse order, so the service goes before the io_context whose executor
// it was given. The destructor body runs before either, so the folder is removed while both still
// exist.
struct Vault {
  fs::path dir = fs::temp_directory_path() / ("bench-vault-" + ax::random_hex(8));
  boost::asio::io_context io;
  std::shared_ptr<ax::SecretsService> service;
  std::vector<ax::SecretRow> rows;

  explicit Vault(int secrets) {
    fs::create_directories(dir);
    auto loaded = boost::asio::co_spawn(io, ax::load_secrets_vault(dir, ax::FileKeyStore{dir / "secrets-key.json"}),
                                        boost::asio::use_future);
    // The load only advances while this thread runs io, so run() must come before loaded.get(),
    // which would otherwise wait forever.
    io.run();
    service = ax::SecretsService::make(io.get_executor(), *loaded.get(),
                                       ax::SecretsIdentity{"bench", ax::remote_kit::generate_key_pair()}, {});
    (void)service->vault().change([&](ax::VaultContents& c) {
      for (int i = 0; i < secrets; ++i) {
        ax::SecretRow row;
        row.id = ax::uuid_v4();
        row.name = "SECRET_" + std::to_string(i);
        row.value = "sk-" + ax::random_hex(24);
        row.mine = true;
        // The copy kept here has the same id as the row in the vault, so a use recorded later
        // lands on a secret whose log is already full.
        rows.push_back(row);
        c.secrets.push_back(row);
        // 10 secrets give 2,000 use rows and 100 give 20,000.
        for (int u = 0; u < 200; ++u) {
          ax::UseRow use;
          use.secret = row.id;
          use.name = row.name;
          use.at = 1'798'000'000'000 + u;
          use.tool = "secret_http";
          use.detail = "GET https://api.example.com/v1/things?page=" + std::to_string(u);
          use.session = ax::uuid_v4();
          use.sessionTitle = "A session that uses the secret";
          use.ok = true;
          use.device = "bench";
          c.uses.push_back(std::move(use));
        }
      }
      return true;
    });
  }
  ~Vault() {
    // The error_code overload reports a failed removal without throwing, since an exception
    // leaving a destructor would end the program.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_RecordOneUse(benchmark::State& state) {
  Vault v(static_cast<int>(state.range(0)));
  ax::SecretSession session{"s-1", "Bench", std::nullopt, ax::Json()};
  // Goes round the secrets in turn: with 10 of them, the eleventh use is again for rows[0].
  std::size_t i = 0;
  for (auto _ : state)
    ax::record_secret_use(*v.service, v.rows[i++ % v.rows.size()], session, "secret_http", "GET /", true, std::nullopt);
  // Must be read before v goes out of scope, as its destructor deletes the file.
  state.counters["vault_bytes"] = static_cast<double>(fs::file_size(v.dir / "secrets.json"));
}
// Wall time also counts waiting on the disk, which CPU time would leave out.
BENCHMARK(BM_RecordOneUse)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parts of a use's save: the payload text and the copy of the contents.
void BM_PayloadText(benchmark::State& state) {
  Vault v(static_cast<int>(state.range(0)));
  // Copied once outside the loop, so the timing holds the text alone.
  ax::VaultContents c = v.service->vault().snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(ax::vault_payload_text(c));
}
BENCHMARK(BM_PayloadText)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_ContentsCopy(benchmark::State& state) {
  Vault v(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(v.service->vault().snapshot());
}
BENCHMARK(BM_ContentsCopy)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_ListAnswer(benchmark::State& state) {
  Vault v(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ax::answer_secret_list(*v.service));
}
BENCHMARK(BM_ListAnswer)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
