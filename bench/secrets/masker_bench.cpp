// Masking throughput: 10 MB of text with 50 secrets of mixed shapes, a few
// hundred of their forms scattered through it.
#include <benchmark/benchmark.h>

#include "common/encoding.hpp"
#include "common/random.hpp"
#include "secrets/secret_masker.hpp"

namespace {

std::vector<std::pair<std::string, std::string>> secrets() {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < 50; ++i) {
    std::string value = "sk-" + ax::random_hex(12);
    if (i % 3 == 0) value += " with space/" + std::to_string(i);
    out.emplace_back("SECRET_" + std::to_string(i), value);
  }
  return out;
}

std::string text_with(const std::vector<std::pair<std::string, std::string>>& s) {
  std::string text;
  std::size_t n = 0;
  while (text.size() < 10'000'000) {
    text += "log line " + std::to_string(n) + " nothing to see here, some json {\"a\":1,\"b\":\"c\"} and a url ?q=1\n";
    if (++n % 500 == 0) text += "token=" + s[n % s.size()].second + " b64=" + ax::base64_encode(ax::as_bytes(s[(n + 1) % s.size()].second)) + "\n";
  }
  return text;
}

void BM_MaskTenMegabytes(benchmark::State& state) {
  auto s = secrets();
  auto masker = ax::build_secret_masker(s);
  std::string text = text_with(s);
  for (auto _ : state) benchmark::DoNotOptimize(ax::mask_secret_values(masker, text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MaskTenMegabytes)->Unit(benchmark::kMillisecond);

void BM_BuildMasker(benchmark::State& state) {
  auto s = secrets();
  for (auto _ : state) benchmark::DoNotOptimize(ax::build_secret_masker(s));
}
BENCHMARK(BM_BuildMasker)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
