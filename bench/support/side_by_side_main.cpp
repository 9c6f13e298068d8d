// The main of a benchmark program whose rows are measured beside a peer's
// (grep, sqlite3, a pipe into cat) on a machine that other work shares.
// Unless the command line says otherwise, every benchmark runs three times
// and the runs of all of them are interleaved in a random order, so a
// burst of load falls on both sides alike; the report gives each run and
// the mean, median, spread and coefficient of variation of each row.
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

bool has_flag(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with(name)) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char repetitions[] = "--benchmark_repetitions=3";
  if (!has_flag(argc, argv, "--benchmark_enable_random_interleaving")) args.push_back(interleave);
  if (!has_flag(argc, argv, "--benchmark_repetitions")) args.push_back(repetitions);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
