/*
 * Checks the UTC text of an instant, both returned as a new string and appended to text that is
 * already there.
 */
#include "platform/text/utc_time.h"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

using std::chrono::microseconds;
using std::chrono::system_clock;

TEST(UtcMicros, WritesEveryInstantWithSixDigitsOfFraction) {
  struct Case {
    int64_t micros_since_epoch;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {1714566896789012, "2024-05-01T12:34:56.789012Z"},
      {1714566896000001, "2024-05-01T12:34:56.000001Z"},
      // Before 1970 the fraction stays positive and the second is the one before.
      {-1, "1969-12-31T23:59:59.999999Z"},
      {-1500000, "1969-12-31T23:59:58.500000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // For -1500000 the second is rounded down from -1.5 to -2, which is 23:59:58, and 500000
    // microseconds remain. Rounding towards zero would leave a negative fraction.
    const system_clock::time_point t{microseconds(c.micros_since_epoch)};
    EXPECT_EQ(UtcMicros(t), c.want);
    std::string out = "at ";
    AppendUtcMicros(out, t);
    EXPECT_EQ(out, std::string("at ") + c.want);
  }
}

}  // namespace
}  // namespace platform::text
