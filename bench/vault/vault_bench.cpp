// The connection vault: one change saved (the record stored, the whole
// vault written as text, sealed and written through its temporary file and
// rename) with 50 and with 1,000 connections, each an OAuth connection with
// its grant; beside it the vault text alone and the list answer of a space;
// and what a reader waits for the vault while another thread changes it
// and waits for each save, one after another (p50, p99, the longest).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/random.hpp"
#include "connections/connection_store.hpp"
#include "connections/connection_view.hpp"

namespace {

namespace fs = std::filesystem;

ax::Conn oauth_connection(int i) {
  ax::Conn c;
  c.id = "cn_" + ax::random_hex(8);
  c.space = "personal";
  c.spaceName = "Personal";
  c.owner = "user-1";
  c.service = "mcp";
  c.name = "server-" + std::to_string(i);
  c.url = "https://mcp.example.com/" + std::to_string(i) + "/mcp";
  c.auth = "oauth";
  c.defaultOn = true;
  c.account = "person@example.com";
  c.connectedAt = 1'798'000'000'000;
  c.updatedAt = 1'798'000'000'000 + i;
  c.holders = {{"kdevice-here", "studio"}};
  ax::Grant g;
  g.issuer = "https://auth.example.com";
  g.tokenEndpoint = "https://auth.example.com/oauth/token";
  g.revocationEndpoint = "https://auth.example.com/oauth/revoke";
  g.client = ax::Client{"client-" + ax::random_hex(8), std::nullopt, "none"};
  g.resource = c.url;
  g.scope = "read write";
  g.refreshToken = "rt-" + ax::random_hex(32);
  g.accessToken = "at-" + ax::random_hex(64);
  g.expiresAt = 1'798'000'360'000;
  c.grant = g;
  return c;
}

struct Opened {
  fs::path dir = fs::temp_directory_path() / ("bench-connections-" + ax::random_hex(8));
  std::shared_ptr<ax::ConnectionVault> vault;
  std::vector<ax::Conn> stored;

  explicit Opened(int count) {
    fs::create_directories(dir);
    boost::asio::io_context io;
    auto opened = boost::asio::co_spawn(
        io, ax::open_connection_vault(dir, ax::FileKeyStore{dir / "connections-key.json"}), boost::asio::use_future);
    io.run();
    vault = *opened.get();
    vault->change([&](ax::Vault& v) {
      for (int i = 0; i < count; ++i) v.connections.push_back(oauth_connection(i));
      stored = v.connections;
      return true;
    });
    vault->wait_saved();  // the first save is no part of any timing
  }
  ~Opened() {
    if (vault) vault->wait_saved();  // nothing is written into a removed folder
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_StoreOneConnection(benchmark::State& state) {
  Opened o(static_cast<int>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    ax::Conn c = o.stored[i++ % o.stored.size()];
    c.updatedAt += 1;
    ax::store_connection(*o.vault, std::move(c));
    o.vault->wait_saved();
  }
  state.counters["file_kb"] = static_cast<double>(fs::file_size(o.vault->path())) / 1024.0;
}
BENCHMARK(BM_StoreOneConnection)->Arg(50)->Arg(1000)->Unit(benchmark::kMillisecond);

// A reader every millisecond for two seconds while another thread stores
// one connection after another, each until it is saved: each read's wait
// for the vault, p50, p99 and the longest.
void BM_ReadWhileChangesSave(benchmark::State& state) {
  Opened o(static_cast<int>(state.range(0)));
  std::atomic<bool> stop{false};
  std::atomic<long> saved{0};
  std::thread changer([&] {
    for (std::size_t i = 0; !stop.load(); ++i) {
      ax::Conn c = o.stored[i % o.stored.size()];
      c.updatedAt += 1;
      ax::store_connection(*o.vault, std::move(c));
      o.vault->wait_saved();
      saved.fetch_add(1);
    }
  });
  std::vector<double> waits_us;
  for (auto _ : state) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
      const auto t0 = std::chrono::steady_clock::now();
      o.vault->read([](const ax::Vault&) {});
      waits_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  stop.store(true);
  changer.join();
  std::sort(waits_us.begin(), waits_us.end());
  state.counters["p50_us"] = waits_us[waits_us.size() / 2];
  state.counters["p99_us"] = waits_us[waits_us.size() * 99 / 100];
  state.counters["max_us"] = waits_us.back();
  state.counters["saves"] = static_cast<double>(saved.load());
}
BENCHMARK(BM_ReadWhileChangesSave)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_VaultText(benchmark::State& state) {
  Opened o(static_cast<int>(state.range(0)));
  const ax::Vault v = o.vault->snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(ax::vault_text(v));
}
BENCHMARK(BM_VaultText)->Arg(50)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_ListAnswer(benchmark::State& state) {
  Opened o(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ax::connection_list_answer(*o.vault, "personal", "user-1"));
}
BENCHMARK(BM_ListAnswer)->Arg(50)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
