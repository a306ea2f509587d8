/*
 * Works out the wait before the next attempt from its arguments alone; the caller supplies the
 * event's age and the jitter.
 */
#include "internal/webhooks/schedule.h"

#include <algorithm>

namespace webhooks {

std::optional<std::chrono::milliseconds> RetrySchedule::NextAttempt(int failures,
                                                                    std::chrono::milliseconds age,
                                                                    double jitter) const {
  std::chrono::milliseconds nominal = Cap();
  // 2^(failures-1) base units until that reaches the cap; the shift stays far from overflow.
  if (failures <= 1) {
    nominal = std::min(base, Cap());
  } else if (failures < 40) {
    // At a base of 1 s, 4 failures give 8 s, and 15 give 16384 s, cut to 14400 s.
    nominal = std::min(Cap(), base * (int64_t{1} << (failures - 1)));
  }
  jitter = std::clamp(jitter, 0.0, 1.0);
  auto wait = std::chrono::milliseconds(
      static_cast<int64_t>(static_cast<double>(nominal.count()) * (0.75 + 0.5 * jitter)));
  // A tiny base can truncate to zero: 1 ms at jitter 0 is 0.75 ms.
  wait = std::max(wait, std::chrono::milliseconds(1));
  if (age + wait > Horizon()) return std::nullopt;
  return wait;
}

}  // namespace webhooks
