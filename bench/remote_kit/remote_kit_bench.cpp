// The relay library's per-message and per-connection costs: sealing and
// opening a message for a device, key-sealed bytes, a channel handshake's
// key derivation, a signed-decision check. Beside the key-sealed bytes of
// 1 MiB, in turns with them, `openssl speed` of AES-256-GCM on the same
// size, encrypting beside the seal and decrypting (`-decrypt`) beside the
// open: its count and seconds become the row's bytes per second, in the
// same unit as ours (and both give "GB/s", 10^9 bytes per second), both
// over wall time (openssl's `-elapsed`; ours with real time), so a busy
// machine takes from both alike.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "remote_kit/decision.hpp"
#include "remote_kit/host.hpp"
#include "remote_kit/seal.hpp"

namespace ax::remote_kit {
namespace {

void SealToDevice(benchmark::State& state) {
  KeyPair a = generate_key_pair(), b = generate_key_pair();
  Bytes plain(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(seal_to_device_key(a, b.pub, plain, as_bytes("ctx")));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(SealToDevice)->Arg(64)->Arg(64 << 10);

void OpenSealed(benchmark::State& state) {
  KeyPair a = generate_key_pair(), b = generate_key_pair();
  std::string sealed = *seal_to_device_key(a, b.pub, Bytes(static_cast<std::size_t>(state.range(0)), 'x'), as_bytes("ctx"));
  for (auto _ : state) benchmark::DoNotOptimize(open_sealed_message(b, a.pub, sealed, as_bytes("ctx")));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(OpenSealed)->Arg(64)->Arg(64 << 10);

// Bytes per second as a decimal rate, beside Google Benchmark's binary one.
void count_gigabytes(benchmark::State& state, double bytes) {
  state.counters["GB/s"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsRate);
}

void SealWithKey(benchmark::State& state) {
  Bytes key(32, 1), plain(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(seal_with_key(key, plain, as_bytes("ad")));
  state.SetBytesProcessed(state.iterations() * state.range(0));
  count_gigabytes(state, static_cast<double>(state.iterations() * state.range(0)));
}
BENCHMARK(SealWithKey)->Arg(64)->Arg(1 << 20)->UseRealTime();

void OpenWithKey(benchmark::State& state) {
  Bytes key(32, 1);
  std::string sealed = *seal_with_key(key, Bytes(static_cast<std::size_t>(state.range(0)), 'x'), as_bytes("ad"));
  for (auto _ : state) benchmark::DoNotOptimize(open_with_key(key, as_bytes(sealed), as_bytes("ad")));
  state.SetBytesProcessed(state.iterations() * state.range(0));
  count_gigabytes(state, static_cast<double>(state.iterations() * state.range(0)));
}
BENCHMARK(OpenWithKey)->Arg(64)->Arg(1 << 20)->UseRealTime();

// The peers: `openssl speed -elapsed -evp aes-256-gcm -bytes 1048576
// -seconds 1 -mr` (one core) for the seal, the same with `-decrypt` for
// the open, whose "+R:<count>:<cipher>:<seconds>" line (on its standard
// error) gives the blocks done and the wall seconds they took (without
// -elapsed, its user CPU seconds); its printed figure is in units of 1000
// bytes, so the blocks are counted here instead.
void openssl_speed_aes_gcm(benchmark::State& state, const char* direction) {
  constexpr std::int64_t kBlock = 1 << 20;
  const std::string command =
      std::string("openssl speed -elapsed ") + direction + "-evp aes-256-gcm -bytes 1048576 -seconds 1 -mr 2>&1";
  std::int64_t bytes = 0;
  for (auto _ : state) {
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
      state.SkipWithError("openssl did not start");
      break;
    }
    long long count = -1;
    double seconds = 0;
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) {
      long long c = 0;
      double s = 0;
      char cipher[64];
      if (std::sscanf(line, "+R:%lld:%63[^:]:%lf", &c, cipher, &s) == 3) {
        count = c;
        seconds = s;
      }
    }
    // The figure is what counts: pclose cannot give openssl's status once
    // the program's child reaper has collected it.
    (void)::pclose(p);
    if (count <= 0 || seconds <= 0) {
      state.SkipWithError("openssl speed gave no figure");
      break;
    }
    state.SetIterationTime(seconds);
    bytes += count * kBlock;
  }
  state.SetBytesProcessed(bytes);
  count_gigabytes(state, static_cast<double>(bytes));
}

void OpensslSpeedAesGcm(benchmark::State& state) { openssl_speed_aes_gcm(state, ""); }
BENCHMARK(OpensslSpeedAesGcm)->UseManualTime()->Iterations(1);

void OpensslSpeedAesGcmDecrypt(benchmark::State& state) { openssl_speed_aes_gcm(state, "-decrypt "); }
BENCHMARK(OpensslSpeedAesGcmDecrypt)->UseManualTime()->Iterations(1);

void DeriveChannelKeys(benchmark::State& state) {
  KeyPair host = generate_key_pair(), host_eph = generate_key_pair();
  KeyPair screen = generate_key_pair(), screen_eph = generate_key_pair();
  Bytes nonce(16, 1);
  Json msg{{"e", encode_base64url(screen_eph.pub)}, {"n", encode_base64url(nonce)}};
  for (auto _ : state)
    benchmark::DoNotOptimize(derive_channel_keys({.own_static = host, .peer_static = screen.pub, .own_ephemeral = host_eph,
                                                  .own_nonce = nonce, .peer_message = msg, .host_id = "h",
                                                  .screen_id = "s", .is_host = true}));
}
BENCHMARK(DeriveChannelKeys);

void VerifyDecision(benchmark::State& state) {
  KeyPair signer = generate_key_pair();
  RemoteHostConfig config;
  config.store = std::make_shared<MemoryStore>();
  auto host = *start_remote_host(config);
  host->state.value.screens.push_back(
      Screen{"phone", "Phone", "ios", "P", encode_base64url(signer.pub), 1, std::nullopt, std::nullopt});
  std::int64_t now = now_unix_millis();
  // Each check needs a fresh nonce, so tokens are made outside the timing.
  std::vector<std::string> tokens;
  for (int i = 0; i < 2000; ++i) {
    Json d{{"v", 1}, {"product", "pelorcast"}, {"host", ""}, {"screen", "phone"}, {"kind", "remote.revoke"},
           {"id", "pad"}, {"decision", "allow"}, {"issuedAt", now}, {"expiresAt", now + 60'000},
           {"nonce", std::to_string(i)}, {"extra", nullptr}};
    std::string head = "axd1." + encode_base64url(as_bytes(dump_compact(d)));
    tokens.push_back(head + "." + encode_base64url(sign_p256(signer, as_bytes(head))));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == tokens.size()) {
      state.PauseTiming();
      host->state.value.seen.clear();
      next = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(verify_signed_decision(*host, "phone", tokens[next++], "pad"));
  }
}
BENCHMARK(VerifyDecision);

}  // namespace
}  // namespace ax::remote_kit
