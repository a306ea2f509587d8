// A family: one named metric split by labels, a child metric per set of label values.
//
// The label names are fixed when the family is registered; the values are supplied on use, and
// a child is made the first time its values are seen. The set of values must be bounded by
// construction (route patterns, status codes, fixed reasons; never raw paths or user data):
// every child lives until the family ends. As a safety net, once `max_series` children exist,
// every further set of values lands in one shared child whose values are all kOverflowValue.
//
// Thread safety: WithLabelValues may run on any number of threads at once. Finding an existing
// child takes no lock and allocates nothing; making one takes the family's mutex.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::metrics {

inline constexpr std::string_view kOverflowValue = "_overflow";

namespace internal {
uint64_t HashLabelValues(std::span<const std::string_view> values);
[[noreturn]] void LabelArityError(size_t expected, size_t got);
}  // namespace internal

template <class Metric>
class Family {
 public:
  using Factory = std::function<std::unique_ptr<Metric>()>;

  // REQUIRES: max_series >= 1.
  Family(std::vector<std::string> label_names, size_t max_series, Factory make)
      : label_names_(std::move(label_names)),
        max_series_(max_series),
        capacity_(std::bit_ceil(max_series * 2)),
        slots_(new std::atomic<Entry*>[capacity_]),
        make_(std::move(make)) {
    for (size_t i = 0; i < capacity_; ++i) slots_[i].store(nullptr, std::memory_order_relaxed);
  }
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  // The child for `values`, one per label name in registration order. A wrong number of values
  // is a programming error: it prints a message and aborts.
  Metric& WithLabelValues(std::span<const std::string_view> values) {
    if (values.size() != label_names_.size()) {
      internal::LabelArityError(label_names_.size(), values.size());
    }
    uint64_t hash = internal::HashLabelValues(values);
    size_t mask = capacity_ - 1;
    // The table is at most half full, so the probe always reaches an empty slot.
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Entry* e = slots_[i].load(std::memory_order_acquire);
      if (e == nullptr) return Insert(values, hash);
      if (e->hash == hash && Equal(e->values, values)) return *e->metric;
    }
  }
  Metric& WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }

  const std::vector<std::string>& label_names() const { return label_names_; }

  // Calls `visit(values, metric)` for every child, in the order they were made.
  void ForEach(
      const std::function<void(const std::vector<std::string>&, const Metric&)>& visit) const {
    std::vector<const Entry*> entries;
    {
      std::lock_guard lock(mu_);
      for (const Entry& e : entries_) entries.push_back(&e);
      if (overflow_) entries.push_back(overflow_.get());
    }
    for (const Entry* e : entries) visit(e->values, *e->metric);
  }

 private:
  struct Entry {
    uint64_t hash;
    std::vector<std::string> values;
    std::unique_ptr<Metric> metric;
  };

  static bool Equal(const std::vector<std::string>& a, std::span<const std::string_view> b) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

  Metric& Insert(std::span<const std::string_view> values, uint64_t hash) {
    std::lock_guard lock(mu_);
    size_t mask = capacity_ - 1;
    size_t i = hash & mask;
    for (;; i = (i + 1) & mask) {
      Entry* e = slots_[i].load(std::memory_order_relaxed);
      if (e == nullptr) break;
      if (e->hash == hash && Equal(e->values, values)) return *e->metric;  // made meanwhile
    }
    bool all_overflow = true;
    for (std::string_view v : values) all_overflow = all_overflow && v == kOverflowValue;
    if (entries_.size() >= max_series_ || all_overflow) return OverflowLocked();
    Entry& e = entries_.emplace_back(
        Entry{hash, std::vector<std::string>(values.begin(), values.end()), make_()});
    slots_[i].store(&e, std::memory_order_release);
    return *e.metric;
  }

  // REQUIRES: mu_ held.
  Metric& OverflowLocked() {
    if (!overflow_) {
      overflow_ = std::make_unique<Entry>(Entry{
          0, std::vector<std::string>(label_names_.size(), std::string(kOverflowValue)), make_()});
    }
    return *overflow_->metric;
  }

  const std::vector<std::string> label_names_;
  const size_t max_series_;
  const size_t capacity_;  // a power of two, at least 2 * max_series_
  // Published entries; an entry never changes after its slot is set.
  std::unique_ptr<std::atomic<Entry*>[]> slots_;
  const Factory make_;

  mutable std::mutex mu_;
  std::deque<Entry> entries_;        // guarded by mu_; stable addresses
  std::unique_ptr<Entry> overflow_;  // guarded by mu_; made on the first overflow
};

}  // namespace platform::metrics
