/*
 * Runs many writer threads against one registry while another thread keeps exposing it, then
 * checks that the totals are exact. The writers share a counter, a histogram, a gauge and a
 * labelled family. Totals are read only after all threads have joined, so no update is still under
 * way.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/metrics/registry.h"

namespace platform::metrics {
namespace {

// More threads than shards on most machines, so shards are shared too.
constexpr int kThreads = 24;
// Keep this even: the checks expect exactly half the observations to be 0.25.
constexpr int kPerThread = 20000;

TEST(MetricsConcurrency, NoCountIsLostAcrossThreads) {
  Registry registry;
  Counter& counter = registry.AddCounter("c_total", "C.");
  Histogram& histogram = registry.AddHistogram("h_seconds", "H.", {0.5, 1.5});
  auto& family = registry.AddCounterFamily("f_total", "F.", {"k"});
  Gauge& gauge = registry.AddGauge("g", "G.");

  std::atomic<bool> stop{false};
  // Scrapes while the counts move and children appear: exposition must never see a half-made
  // child.
  std::thread scraper([&] {
    while (!stop.load()) EXPECT_FALSE(registry.Expose().empty());
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        counter.Inc();
        // Both values are exact in binary, so the sum is 300000 whatever order the additions take.
        histogram.Observe(i % 2 == 0 ? 0.25 : 1.0);
        // Every thread cycles through the same 50 values, so threads race to create the same
        // children.
        family.WithLabelValues({std::to_string((t + i) % 50)}).Inc();
        gauge.Add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  stop = true;
  scraper.join();

  constexpr uint64_t kTotal = uint64_t{kThreads} * kPerThread;
  EXPECT_EQ(counter.Value(), kTotal);
  Histogram::Snapshot s = histogram.Take();
  EXPECT_EQ(s.count, kTotal);
  EXPECT_EQ(s.cumulative[0], kTotal / 2);
  EXPECT_EQ(s.cumulative[1], kTotal);
  EXPECT_DOUBLE_EQ(s.sum, kTotal / 2 * 0.25 + kTotal / 2 * 1.0);
  EXPECT_DOUBLE_EQ(gauge.Value(), static_cast<double>(kTotal));
  uint64_t family_total = 0;
  int children = 0;
  family.ForEach([&](const std::vector<std::string>&, const Counter& c) {
    family_total += c.Value();
    ++children;
  });
  EXPECT_EQ(family_total, kTotal);
  EXPECT_EQ(children, 50);
}

}  // namespace
}  // namespace platform::metrics
