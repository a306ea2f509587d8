// The set of metrics a process exposes, and their text exposition.
//
//   metrics::Registry registry;
//   auto& served = registry.AddCounterFamily("http_requests_total", "Requests served.",
//                                            {"route", "code"});
//   served.WithLabelValues({"/healthz", "200"}).Inc();
//   std::string text = registry.Expose();
//
// A metric is registered once, under a name of its own, with its help text, its type and its
// label names; the registry owns it and hands back a reference that stays valid as long as the
// registry. Functions registered with AddCounterFunc and AddGaugeFunc are called at every
// exposition, for values another module already keeps (a pool's statistics, /proc).
//
// Misuse (a name or label name that is not valid, a name registered twice or clashing with a
// histogram's _bucket/_sum/_count series, the label "le" on a histogram, bounds that are not
// finite and increasing) is a set-up error: it prints a message to standard error and aborts.
//
// Thread safety: every method may run on any number of threads at once. Exposition calls the
// registered functions on the calling thread, without holding the registry's lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/metrics/counter.h"
#include "platform/metrics/family.h"
#include "platform/metrics/gauge.h"
#include "platform/metrics/histogram.h"

namespace platform::metrics {

inline constexpr size_t kDefaultMaxSeries = 1000;

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Counter& AddCounter(std::string_view name, std::string_view help);
  Family<Counter>& AddCounterFamily(std::string_view name, std::string_view help,
                                    std::vector<std::string> label_names,
                                    size_t max_series = kDefaultMaxSeries);
  // `read` returns the counter's current total.
  void AddCounterFunc(std::string_view name, std::string_view help, std::function<double()> read);

  Gauge& AddGauge(std::string_view name, std::string_view help);
  Family<Gauge>& AddGaugeFamily(std::string_view name, std::string_view help,
                                std::vector<std::string> label_names,
                                size_t max_series = kDefaultMaxSeries);
  void AddGaugeFunc(std::string_view name, std::string_view help, std::function<double()> read);

  Histogram& AddHistogram(std::string_view name, std::string_view help, std::vector<double> bounds);
  Family<Histogram>& AddHistogramFamily(std::string_view name, std::string_view help,
                                        std::vector<std::string> label_names,
                                        std::vector<double> bounds,
                                        size_t max_series = kDefaultMaxSeries);

  // Every metric in the text format 0.0.4: metrics in byte order of their names, each with its
  // "# HELP" and "# TYPE" lines; the children of a family in byte order of their label values;
  // a histogram as cumulative NAME_bucket{...,le="BOUND"} series ending with le="+Inf", then
  // NAME_sum and NAME_count. A family without children yet is left out.
  std::string Expose() const;

  // One registered metric as the exposition sees it. Internal.
  class Collector;

 private:
  void Register(std::string_view name, std::string_view help, std::unique_ptr<Collector> c);

  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Collector>, std::less<>> collectors_;  // guarded by mu_
};

}  // namespace platform::metrics
