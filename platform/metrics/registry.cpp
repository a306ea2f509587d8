/*
 * Keeps one collector per registered metric in a map ordered by name and renders them as
 * exposition text. The Add methods check their arguments, wrap a family or a callback in a
 * collector and pass it to Register, which refuses clashing names and takes ownership. The
 * reference handed back points into that collector on the heap, so it stays good while the map
 * grows. Expose copies the collector pointers under mu_, then has each collector append its
 * samples with the lock released. Set-up mistakes end the process in SetupError, so code after a
 * check can rely on it.
 */
#include "platform/metrics/registry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/metrics/text_format.h"

namespace platform::metrics {
namespace {

[[noreturn]] void SetupError(std::string_view name, std::string_view what) {
  // A string_view need not end in a zero byte, so the length is passed as the precision.
  std::fprintf(stderr, "metrics: %.*s: %.*s\n", static_cast<int>(name.size()), name.data(),
               static_cast<int>(what.size()), what.data());
  // std::abort need not flush stdio buffers; this gets the message out even if stderr has been
  // given one.
  std::fflush(stderr);
  std::abort();
}

// Must run before label_names is moved into a collector. Each name is compared with those before
// it, so {"route", "code", "route"} aborts at i = 2, j = 0; an empty list passes.
void CheckLabelNames(std::string_view name, const std::vector<std::string>& label_names) {
  for (size_t i = 0; i < label_names.size(); ++i) {
    if (!IsValidLabelName(label_names[i])) SetupError(name, "invalid label name " + label_names[i]);
    for (size_t j = 0; j < i; ++j) {
      if (label_names[j] == label_names[i]) {
        SetupError(name, "label name " + label_names[i] + " given twice");
      }
    }
  }
}

// An empty list passes and leaves a histogram with the le="+Inf" bucket alone.
std::shared_ptr<const std::vector<double>> CheckedBounds(std::string_view name,
                                                         std::vector<double> bounds) {
  for (size_t i = 0; i < bounds.size(); ++i) {
    // AppendSamples adds the +Inf bucket itself, so an infinite bound here would write that series
    // twice.
    if (!std::isfinite(bounds[i])) SetupError(name, "histogram bounds must be finite");
    // Equal neighbours fail too: {1, 1} would give two series with the same le.
    if (i > 0 && !(bounds[i - 1] < bounds[i])) {
      SetupError(name, "histogram bounds must be strictly increasing");
    }
  }
  // Shared and const, so the histograms of a family can use one copy of the bounds.
  return std::make_shared<const std::vector<double>>(std::move(bounds));
}

// NAME{l1="v1",...,extra="value"} and a space. `extra_name` empty: no extra label.
void AppendSeriesName(std::string& out, std::string_view name, std::string_view suffix,
                      const std::vector<std::string>& label_names,
                      const std::vector<std::string>& values, std::string_view extra_name = {},
                      std::string_view extra_value = {}) {
  // With suffix "_bucket", label route="/a" and extra le="0.5", the name rpc gives
  // rpc_bucket{route="/a",le="0.5"}; with no labels and no extra the braces are left out.
  out.append(name).append(suffix);
  if (!label_names.empty() || !extra_name.empty()) {
    out.push_back('{');
    for (size_t i = 0; i < label_names.size(); ++i) {
      if (i > 0) out.push_back(',');
      out.append(label_names[i]).append("=\"");
      // Indexed by label name, so `values` must hold at least as many entries as `label_names`.
      AppendEscapedLabelValue(out, values[i]);
      out.push_back('"');
    }
    if (!extra_name.empty()) {
      if (!label_names.empty()) out.push_back(',');
      // Written without escaping: the extra value passed in this code is a number from
      // AppendValue, which holds no quote, backslash or line feed.
      out.append(extra_name).append("=\"").append(extra_value).push_back('"');
    }
    out.push_back('}');
  }
  out.push_back(' ');
}

// The result points at the family's own label values and metrics and is used after ForEach has
// returned, so it depends on the family keeping its children in place.
template <class Metric>
std::vector<std::pair<const std::vector<std::string>*, const Metric*>> SortedChildren(
    const Family<Metric>& family) {
  std::vector<std::pair<const std::vector<std::string>*, const Metric*>> children;
  family.ForEach([&](const std::vector<std::string>& values, const Metric& m) {
    children.emplace_back(&values, &m);
  });
  // Compares the label values behind the pointers, first label first: {"a", "z"} comes before
  // {"b", "a"}. Sorting the pointers themselves would make the order depend on addresses.
  std::sort(children.begin(), children.end(),
            [](const auto& a, const auto& b) { return *a.first < *b.first; });
  return children;
}

}  // namespace

// What the registry needs from a metric of whatever type: Register uses ExtraNames to find
// clashes, Expose uses the rest to write the metric's block.
class Registry::Collector {
 public:
  // The map deletes collectors through this base class, so the destructor has to be virtual.
  virtual ~Collector() = default;
  virtual std::string_view type() const = 0;
  // The series names the metric writes besides its own name.
  virtual std::vector<std::string> ExtraNames(std::string_view) const { return {}; }
  // Appends the metric's sample lines (none for a family without children).
  virtual void AppendSamples(std::string& out, std::string_view name) const = 0;

  // Set by Register before the collector enters the map and not changed after that, which is why
  // Expose can read it without the lock.
  std::string help;
};

namespace {

class CounterCollector final : public Registry::Collector {
 public:
  CounterCollector(std::vector<std::string> label_names, size_t max_series)
      : family(std::move(label_names), max_series, [] { return std::make_unique<Counter>(); }) {}
  std::string_view type() const override { return "counter"; }
  void AppendSamples(std::string& out, std::string_view name) const override {
    for (const auto& [values, counter] : SortedChildren(family)) {
      AppendSeriesName(out, name, "", family.label_names(), *values);
      AppendValue(out, counter->Value());
      out.push_back('\n');
    }
  }
  // Public so that AddCounterFamily can take a reference to it before giving the collector away.
  Family<Counter> family;
};

class GaugeCollector final : public Registry::Collector {
 public:
  GaugeCollector(std::vector<std::string> label_names, size_t max_series)
      : family(std::move(label_names), max_series, [] { return std::make_unique<Gauge>(); }) {}
  std::string_view type() const override { return "gauge"; }
  void AppendSamples(std::string& out, std::string_view name) const override {
    for (const auto& [values, gauge] : SortedChildren(family)) {
      AppendSeriesName(out, name, "", family.label_names(), *values);
      AppendValue(out, gauge->Value());
      out.push_back('\n');
    }
  }
  Family<Gauge> family;
};

class HistogramCollector final : public Registry::Collector {
 public:
  // The factory captures the shared_ptr by value, so the bounds live as long as the family can
  // still make histograms.
  HistogramCollector(std::vector<std::string> label_names,
                     std::shared_ptr<const std::vector<double>> bounds, size_t max_series)
      : family(std::move(label_names), max_series,
               [bounds] { return std::make_unique<Histogram>(bounds); }) {}
  std::string_view type() const override { return "histogram"; }
  // A histogram called rpc also claims rpc_bucket, rpc_sum and rpc_count.
  std::vector<std::string> ExtraNames(std::string_view name) const override {
    std::string n(name);
    return {n + "_bucket", n + "_sum", n + "_count"};
  }
  void AppendSamples(std::string& out, std::string_view name) const override {
    const auto& names = family.label_names();
    for (const auto& [values, histogram] : SortedChildren(family)) {
      // One snapshot serves all lines of this child, so its buckets, sum and count come from the
      // same Take.
      Histogram::Snapshot s = histogram->Take();
      const std::vector<double>& bounds = histogram->bounds();
      // Runs one step past the bounds for the +Inf bucket: bounds {0.1, 1} give three lines, so
      // s.cumulative needs bounds.size() + 1 entries.
      for (size_t i = 0; i <= bounds.size(); ++i) {
        std::string le;
        AppendValue(le, i < bounds.size() ? bounds[i] : HUGE_VAL);
        AppendSeriesName(out, name, "_bucket", names, *values, "le", le);
        AppendValue(out, s.cumulative[i]);
        out.push_back('\n');
      }
      AppendSeriesName(out, name, "_sum", names, *values);
      AppendValue(out, s.sum);
      out.push_back('\n');
      AppendSeriesName(out, name, "_count", names, *values);
      AppendValue(out, s.count);
      out.push_back('\n');
    }
  }
  Family<Histogram> family;
};

// Has no family: it writes one sample without labels, so its metric is present in every
// exposition.
class FuncCollector final : public Registry::Collector {
 public:
  FuncCollector(std::string_view type, std::function<double()> read)
      : type_(type), read_(std::move(read)) {}
  std::string_view type() const override { return type_; }
  void AppendSamples(std::string& out, std::string_view name) const override {
    out.append(name).push_back(' ');
    // Two expositions at once call the function at the same time, so it has to cope with that.
    AppendValue(out, read_());
    out.push_back('\n');
  }

 private:
  // A view, not a copy: the text must outlive the collector, as the string literals passed by
  // AddCounterFunc and AddGaugeFunc do.
  std::string_view type_;
  std::function<double()> read_;
};

}  // namespace

// Defined here and not in the header because destroying the map's unique_ptrs needs the complete
// Collector type.
Registry::Registry() = default;
Registry::~Registry() = default;

// Checks the metric's own name and its extra names against both the registered names and their
// extra names. After a histogram rpc, a counter rpc_sum is refused; after a counter rpc_count, a
// histogram rpc is.
void Registry::Register(std::string_view name, std::string_view help,
                        std::unique_ptr<Collector> c) {
  if (!IsValidMetricName(name)) SetupError(name, "invalid metric name");
  std::vector<std::string> names = c->ExtraNames(name);
  names.emplace_back(name);
  c->help = std::string(help);
  // Held from the check to the insertion; otherwise two threads could both find the same name
  // free.
  std::lock_guard lock(mu_);
  for (const std::string& n : names) {
    bool taken = collectors_.contains(n);
    // A histogram's series names, taken by an earlier histogram, or taking a later one's.
    for (const auto& [other, collector] : collectors_) {
      for (const std::string& extra : collector->ExtraNames(other)) taken = taken || extra == n;
    }
    if (taken) SetupError(name, "the name " + n + " is already registered");
  }
  collectors_.emplace(std::string(name), std::move(c));
}

// A counter without labels is a family with no label names, limited to one series, and its child
// is the one for the empty value list.
Counter& Registry::AddCounter(std::string_view name, std::string_view help) {
  return AddCounterFamily(name, help, {}, 1).WithLabelValues({});
}

Family<Counter>& Registry::AddCounterFamily(std::string_view name, std::string_view help,
                                            std::vector<std::string> label_names,
                                            size_t max_series) {
  CheckLabelNames(name, label_names);
  // A max_series of 0 is raised to 1.
  auto c =
      std::make_unique<CounterCollector>(std::move(label_names), std::max<size_t>(1, max_series));
  // Taken before the move below empties `c`. Only the pointer moves, so the family keeps its
  // address.
  auto& family = c->family;
  Register(name, help, std::move(c));
  return family;
}

void Registry::AddCounterFunc(std::string_view name, std::string_view help,
                              std::function<double()> read) {
  Register(name, help, std::make_unique<FuncCollector>("counter", std::move(read)));
}

Gauge& Registry::AddGauge(std::string_view name, std::string_view help) {
  return AddGaugeFamily(name, help, {}, 1).WithLabelValues({});
}

Family<Gauge>& Registry::AddGaugeFamily(std::string_view name, std::string_view help,
                                        std::vector<std::string> label_names, size_t max_series) {
  CheckLabelNames(name, label_names);
  auto c =
      std::make_unique<GaugeCollector>(std::move(label_names), std::max<size_t>(1, max_series));
  auto& family = c->family;
  Register(name, help, std::move(c));
  return family;
}

void Registry::AddGaugeFunc(std::string_view name, std::string_view help,
                            std::function<double()> read) {
  Register(name, help, std::make_unique<FuncCollector>("gauge", std::move(read)));
}

Histogram& Registry::AddHistogram(std::string_view name, std::string_view help,
                                  std::vector<double> bounds) {
  return AddHistogramFamily(name, help, {}, std::move(bounds), 1).WithLabelValues({});
}

Family<Histogram>& Registry::AddHistogramFamily(std::string_view name, std::string_view help,
                                                std::vector<std::string> label_names,
                                                std::vector<double> bounds, size_t max_series) {
  CheckLabelNames(name, label_names);
  for (const std::string& l : label_names) {
    // AppendSamples writes le on the bucket lines itself; a caller's le would appear there twice.
    if (l == "le") SetupError(name, "a histogram cannot have the label le");
  }
  auto c = std::make_unique<HistogramCollector>(std::move(label_names),
                                                CheckedBounds(name, std::move(bounds)),
                                                std::max<size_t>(1, max_series));
  auto& family = c->family;
  Register(name, help, std::move(c));
  return family;
}

std::string Registry::Expose() const {
  std::vector<std::pair<std::string_view, const Collector*>> collectors;
  {
    // Held only for the copy, so a slow callback does not block registration and a callback may
    // itself register a metric without deadlock. The name views stay valid because map nodes do
    // not move.
    std::lock_guard lock(mu_);
    for (const auto& [name, c] : collectors_) collectors.emplace_back(name, c.get());
  }
  // Collectors are never removed, so they outlive the lock.
  std::string out;
  std::string samples;
  for (const auto& [name, c] : collectors) {
    // Samples go to a buffer of their own so that an empty family is noticed before its HELP and
    // TYPE lines are written.
    samples.clear();
    c->AppendSamples(samples, name);
    if (samples.empty()) continue;
    out.append("# HELP ").append(name).push_back(' ');
    AppendEscapedHelp(out, c->help);
    out.append("\n# TYPE ").append(name).push_back(' ');
    out.append(c->type()).push_back('\n');
    out.append(samples);
  }
  return out;
}

}  // namespace platform::metrics
