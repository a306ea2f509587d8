// When a failed delivery is tried again: exponential back-off with jitter, from about one base
// unit (1 s in production) after the first failure, doubling up to a cap of 4 hours' worth, and
// given up once the next attempt would fall more than 3 days' worth after the event was
// written: about 30 attempts over 3 days. Every span scales with the base, so a test can run the
// whole schedule with a base of a few milliseconds (NPS_WEBHOOKS_RETRY_BASE_MS).
//
// Thread safety: a schedule is a plain value; NextAttempt is pure.
#pragma once

#include <chrono>
#include <optional>

namespace webhooks {

struct RetrySchedule {
  std::chrono::milliseconds base{1000};

  std::chrono::milliseconds Cap() const { return base * (4 * 3600); }       // 4 h at 1 s
  std::chrono::milliseconds Horizon() const { return base * (3 * 86400); }  // 3 days at 1 s

  // The wait before the next attempt after `failures` failed attempts (1 for the first), for an
  // event written `age` ago; `jitter` in [0, 1) spreads the wait over 75 % to 125 % of its
  // nominal length, so that events that failed together do not come back together. nullopt:
  // give up (the event is marked failed and kept).
  std::optional<std::chrono::milliseconds> NextAttempt(int failures, std::chrono::milliseconds age,
                                                       double jitter) const;
};

}  // namespace webhooks
