// The best of `runs` timings of `read`, in seconds, or -1 once a run reports failure: for the
// native benchmarks that time one reader against another.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>

template <class Read>
double best_seconds(std::size_t runs, Read read) {
  using Clock = std::chrono::steady_clock;
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const bool ok = read();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    if (!ok) return -1;
  }
  return best;
}
