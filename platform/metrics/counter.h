// A counter: a total that only goes up, such as requests served.
//
// Thread safety: Inc and Add may run on any number of threads at once and cost one relaxed
// atomic add on a cache line of the calling thread's own (see shards.h); Value sums the shards.
#pragma once

#include <cstdint>

#include "platform/metrics/shards.h"

namespace platform::metrics {

class Counter {
 public:
  Counter() : cells_(1) {}

  void Inc() { cells_.Add(0, 1); }
  void Add(uint64_t n) { cells_.Add(0, n); }

  uint64_t Value() const { return cells_.Sum(0); }

 private:
  internal::ShardedCells cells_;
};

}  // namespace platform::metrics
