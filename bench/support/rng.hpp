// Deterministic random numbers for generated benchmark corpora: SplitMix64, small and the same on
// every platform (the standard distributions are not), so every machine measures the same input.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvarin::bench {

class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}

  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) / static_cast<double>(1ULL << 53); }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  // One of the words of a fixed list, uniformly.
  template <size_t N>
  const char* pick(const char* const (&words)[N]) {
    return words[below(N)];
  }
  // An index in [0, n) with Zipf-like weights 1/(i+1), the shape of word frequencies in prose
  // (the inverse of the continuous approximation: i = (n+1)^u - 1).
  size_t zipf(size_t n) {
    const double x = std::pow(static_cast<double>(n) + 1.0, uniform()) - 1.0;
    const size_t i = static_cast<size_t>(x);
    return i < n ? i : n - 1;
  }

 private:
  uint64_t state_;
};

// The word of `rank` in the generated vocabularies: two letters of noise from `rng`, then the
// rank in base 26; unique per rank, 3 letters and up.
inline std::string ranked_word(Rng& rng, size_t rank) {
  std::string w;
  w.push_back(static_cast<char>('a' + rng.next() % 26));
  w.push_back(static_cast<char>('a' + rng.next() % 26));
  do {
    w.push_back(static_cast<char>('a' + rank % 26));
    rank /= 26;
  } while (rank > 0);
  return w;
}

}  // namespace kelvarin::bench
