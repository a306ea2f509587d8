// The retry schedule as a function: its first waits, its cap, and when it gives up, at the
// production base of one second.
#include "internal/webhooks/schedule.h"

#include <gtest/gtest.h>

namespace webhooks {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(RetryScheduleTest, GrowsFromAboutASecondToHoursWithJitter) {
  RetrySchedule s;
  struct Case {
    int failures;
    milliseconds low, high;  // the jitter's bounds
  };
  const Case cases[] = {
      {1, 750ms, 1250ms}, {2, 1500ms, 2500ms}, {5, 12s, 20s},  {14, 6144s, 10240s},
      {15, 3h, 5h},       {30, 3h, 5h},        {1000, 3h, 5h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(s.NextAttempt(c.failures, 0ms, 0.0), c.low);
    auto high = s.NextAttempt(c.failures, 0ms, 1.0);
    ASSERT_TRUE(high.has_value());
    EXPECT_EQ(*high, c.high);
  }
}

TEST(RetryScheduleTest, GivesUpAfterAboutThreeDays) {
  RetrySchedule s;
  milliseconds age{0};
  int failures = 0;
  for (;;) {
    auto next = s.NextAttempt(++failures, age, 0.5);
    if (!next) break;
    age += *next;
    ASSERT_LT(failures, 100);
  }
  EXPECT_GT(age, 68h);
  EXPECT_LE(age, 72h);
  EXPECT_GE(failures, 25);
  EXPECT_LE(failures, 35);
}

TEST(RetryScheduleTest, EverySpanScalesWithTheBase) {
  RetrySchedule fast{.base = 10ms};
  EXPECT_EQ(fast.NextAttempt(1, 0ms, 0.5), 10ms);
  EXPECT_EQ(fast.NextAttempt(3, 0ms, 0.5), 40ms);
  EXPECT_EQ(fast.Horizon(), 2592000ms);
  EXPECT_FALSE(fast.NextAttempt(1, fast.Horizon(), 0.5).has_value());
}

}  // namespace
}  // namespace webhooks
