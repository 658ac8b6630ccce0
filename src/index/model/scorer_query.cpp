/*
 * Reads a steady clock at construction and again on each elapsed_ms call, so one stopwatch can be
 * read repeatedly.
 */
#include "index/model/scorer_query.hpp"

#include <chrono>

namespace kelvarin::index::model {

namespace {

int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Stopwatch::Stopwatch() : start_ns_(monotonic_ns()) {}

double Stopwatch::elapsed_ms() const {
  const int64_t ns = monotonic_ns() - start_ns_;
  // Converts whole seconds and remainder separately: 1'500'000'000 ns gives 1 + 0.5, hence 1500
  // ms.
  const double seconds =
      static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  return seconds * 1000.0;
}

}  // namespace kelvarin::index::model
