// The demo backend's random source: SplitMix64 over one 64-bit state. Every draw of the sample
// generators is one call of next(), so the same seed gives the same data on every machine.
// Not thread-safe; the caller owns it.
#pragma once

#include <cstdint>

namespace morvane::demo {

class MockRng {
 public:
  explicit MockRng(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    state_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // One draw reduced modulo m (m > 0).
  std::uint64_t draw(std::uint64_t m) { return next() % m; }

 private:
  std::uint64_t state_;
};

}  // namespace morvane::demo
