// Edge coverage for libFuzzer from g++'s -fsanitize-coverage=trace-pc: every
// instrumented block calls __sanitizer_cov_trace_pc, which bumps the 8-bit
// counter its return address hashes to. The counters are registered with
// libFuzzer before main, as a module of inline counters.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr std::size_t kCounters = 1u << 18;
alignas(64) std::uint8_t counters[kCounters];

__attribute__((constructor)) void register_counters() {
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
}

}  // namespace

extern "C" __attribute__((no_sanitize_address, no_sanitize_undefined)) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  counters[(pc ^ (pc >> 18)) & (kCounters - 1)]++;
}

// g++ also reports floating-point comparisons, which libFuzzer does not take.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
