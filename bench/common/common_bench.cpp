// Throughput of the text and encoding helpers that sit on hot paths (every
// output line of a `claude` run is validated and may be decoded lossily).
#include <benchmark/benchmark.h>

#include "common/encoding.hpp"
#include "common/random.hpp"
#include "common/text.hpp"

namespace {

void BM_ValidUtf8(benchmark::State& state) {
  std::string text;
  while (text.size() < 1 << 20) text += "plain ascii and some é ü 漢字 text ";
  for (auto _ : state) benchmark::DoNotOptimize(ax::is_valid_utf8(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ValidUtf8);

void BM_LossyDecode(benchmark::State& state) {
  std::string text;
  while (text.size() < 1 << 20) text += "some text \xff with a bad byte ";
  for (auto _ : state) benchmark::DoNotOptimize(ax::decode_utf8_lossy(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LossyDecode);

void BM_Base64url(benchmark::State& state) {
  auto bytes = ax::make_random_bytes(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(ax::base64url_encode(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Base64url);

}  // namespace

BENCHMARK_MAIN();
