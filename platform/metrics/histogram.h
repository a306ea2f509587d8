// A histogram: how many observations fell at or below each of fixed upper bounds, with their
// count and sum; for durations (in seconds) and sizes.
//
// Thread safety: Observe may run on any number of threads at once and costs two relaxed atomic
// operations on cache lines of the calling thread's own (see shards.h); Take sums the shards.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/metrics/shards.h"

namespace platform::metrics {

// Upper bounds in seconds for request latencies: 0.5 ms to 15 s.
const std::vector<double>& LatencyBuckets();

class Histogram {
 public:
  // REQUIRES: `bounds` finite and strictly increasing (the registry checks it); the +Inf bucket
  // is implicit.
  explicit Histogram(std::shared_ptr<const std::vector<double>> bounds);

  // Counts `v` in the first bucket whose bound is at least `v` (+Inf for larger values and NaN).
  void Observe(double v);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // per bound, then +Inf (which equals count)
    uint64_t count = 0;
    double sum = 0;
  };
  Snapshot Take() const;

  const std::vector<double>& bounds() const { return *bounds_; }

 private:
  std::shared_ptr<const std::vector<double>> bounds_;
  // Cells 0..bounds: observations per bucket (not cumulative), +Inf last; then the sum.
  internal::ShardedCells cells_;
};

}  // namespace platform::metrics
