// Lets Debian clang's libFuzzer steer code built by GCC. GCC's -fsanitize-coverage=trace-pc
// calls __sanitizer_cov_trace_pc() at every basic block, which libFuzzer no longer reads; here
// each call site's return address is hashed onto a table of 8-bit counters registered with
// libFuzzer as an inline-counter module (with a made-up PC table of the same length, so that
// its "cov:" figure counts the counters reached). GCC's trace-cmp callbacks go to libFuzzer
// directly, except the floating-point ones, which libFuzzer lacks and are dropped here.
// This file itself must not be instrumented.
#include <cstddef>
#include <cstdint>

extern "C" {
void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);
void __sanitizer_cov_pcs_init(const std::uintptr_t* begin, const std::uintptr_t* end);
}

namespace {

constexpr unsigned kBits = 16;
constexpr std::size_t kCounters = std::size_t{1} << kBits;

alignas(4096) std::uint8_t counters[kCounters];
// Pairs of (PC, flags), one per counter.
std::uintptr_t pc_table[2 * kCounters];

struct Registration {
  Registration() {
    for (std::size_t i = 0; i < kCounters; ++i) pc_table[2 * i] = i + 1;
    __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
    __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * kCounters);
  }
};
const Registration registration;

}  // namespace

extern "C" {

__attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++counters[(static_cast<std::uint64_t>(pc) * 0x9E3779B97F4A7C15ull) >> (64 - kBits)];
}

__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
