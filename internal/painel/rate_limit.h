// Failed sign-ins per client address: after kMaxFailures wrong keys within a minute the address
// is refused for a minute, right key or not, so guessing costs a minute per ten tries. Kept per
// process; the memory is bounded (kMaxAddresses, the oldest forgotten first).
//
// Thread safety: safe for concurrent use; one mutex, never held across a suspension.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace painel {

class FailureLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMaxFailures = 10;
  static constexpr auto kWindow = std::chrono::minutes(1);
  static constexpr size_t kMaxAddresses = 100000;

  // Seconds until `address` may try again (at least 1), or 0 when it may now.
  int64_t RetryAfter(const std::string& address, Clock::time_point now);
  void RecordFailure(const std::string& address, Clock::time_point now);

 private:
  struct Entry {
    std::deque<Clock::time_point> failures;  // within the window, oldest first
    Clock::time_point blocked_until{};
  };
  void Prune(Entry& entry, Clock::time_point now);

  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
  std::deque<std::string> order_;                   // guarded by mu_: first failure, oldest first
};

}  // namespace painel
