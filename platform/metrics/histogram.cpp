/*
 * Counts observations in sharded cells, one per bucket plus one for the sum, and makes the counts
 * cumulative only when a snapshot is taken.
 */
#include "platform/metrics/histogram.h"

#include <algorithm>

namespace platform::metrics {

const std::vector<double>& LatencyBuckets() {
  static const std::vector<double> buckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                           0.25,   0.5,   1,      2.5,   5,    10,    15};
  return buckets;
}

Histogram::Histogram(std::shared_ptr<const std::vector<double>> bounds)
    : bounds_(std::move(bounds)), cells_(bounds_->size() + 2) {}

void Histogram::Observe(double v) {
  const std::vector<double>& b = *bounds_;
  // A few bounds: a linear scan beats a binary search and NaN falls through to +Inf.
  size_t i = 0;
  while (i < b.size() && !(v <= b[i])) ++i;
  // With bounds {1, 5}, 5 goes to cell 1, 7 to cell 2 (+Inf), and both are added to the sum in
  // cell 3.
  cells_.Add(i, 1);
  cells_.AddDouble(b.size() + 1, v);
}

Histogram::Snapshot Histogram::Take() const {
  Snapshot s;
  size_t n = bounds_->size();
  s.cumulative.resize(n + 1);
  uint64_t running = 0;
  for (size_t i = 0; i <= n; ++i) {
    running += cells_.Sum(i);
    s.cumulative[i] = running;
  }
  // Taken from the same running total, so it equals the +Inf bucket even while other threads
  // observe.
  s.count = running;
  s.sum = cells_.SumDouble(n + 1);
  return s;
}

}  // namespace platform::metrics
