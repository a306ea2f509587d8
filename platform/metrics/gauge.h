// A gauge: a value that is set, or moves both ways, such as the time the process started.
//
// One atomic value, not sharded: meant for values set now and then. A gauge that many threads
// move on every request is better read at scrape time from counters (Registry::AddGaugeFunc).
//
// Thread safety: every method may run on any number of threads at once.
#pragma once

#include <atomic>

namespace platform::metrics {

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  void Sub(double v) { value_.fetch_sub(v, std::memory_order_relaxed); }

  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

}  // namespace platform::metrics
