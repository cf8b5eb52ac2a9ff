// Coverage feedback for libFuzzer in a g++ build.
//
// The project is C++23 with std::expected, which the machine's clang cannot
// compile against its g++ standard library, so the fuzz targets are built by
// g++. g++ only offers -fsanitize-coverage=trace-pc: each traced call site is
// hashed into a table of 8-bit counters that libFuzzer reads as its coverage
// map. The linker is told to prefer this definition of the hook over
// libFuzzer's own, which only refuses trace-pc.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

namespace {

constexpr size_t kCounters = 1 << 16;
uint8_t counters[kCounters];

struct Register {
  __attribute__((no_sanitize_coverage)) Register() {
    __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
  }
} registered;

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize_address)) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  ++counters[(pc ^ (pc >> 16)) & (kCounters - 1)];
}
