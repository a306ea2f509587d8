/*
 * Counts recent failures per address under one mutex; RecordFailure turns the tenth within the
 * window into a block that RetryAfter reads back as seconds.
 */
#include "internal/painel/rate_limit.h"

namespace painel {

void FailureLimiter::Prune(Entry& entry, Clock::time_point now) {
  while (!entry.failures.empty() && entry.failures.front() + kWindow <= now) {
    entry.failures.pop_front();
  }
}

int64_t FailureLimiter::RetryAfter(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(address);
  if (it == entries_.end() || it->second.blocked_until <= now) return 0;
  // Rounded up so that 200 ms left gives 1; rounding down would give 0, which means free to try.
  auto left = std::chrono::ceil<std::chrono::seconds>(it->second.blocked_until - now).count();
  return left < 1 ? 1 : left;
}

void FailureLimiter::RecordFailure(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = entries_.try_emplace(address);
  if (inserted) {
    order_.push_back(address);
    // The new address is at the back of order_, so evicting from the front leaves `it` valid.
    while (entries_.size() > kMaxAddresses) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
  }
  Entry& entry = it->second;
  Prune(entry, now);
  entry.failures.push_back(now);
  if (static_cast<int>(entry.failures.size()) >= kMaxFailures) {
    entry.blocked_until = now + kWindow;
    entry.failures.clear();
  }
}

}  // namespace painel
