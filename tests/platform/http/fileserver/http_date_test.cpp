/*
 * Checks that a time is written as an HTTP date in one fixed form, is read back from three forms,
 * and survives writing followed by reading.
 */
#include "platform/http/fileserver/http_date.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

constexpr std::time_t kSample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HttpDate, FormatsImfFixdate) {
  EXPECT_EQ(FormatHttpDate(kSample), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

// The weekday is not held against the date: 16 Nov 1994 was a Wednesday and 1 Jan 2030 a Tuesday,
// yet both rows expect a time under another day's name.
TEST(HttpDate, ParsesTheThreeFormsAndRejectsTheRest) {
  struct Case {
    std::string_view text;
    std::optional<std::time_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kSample},
      {"  Sun, 06 Nov 1994 08:49:37 GMT ", kSample},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kSample},
      {"Sun Nov  6 08:49:37 1994", kSample},
      {"Sun Nov 16 08:49:37 1994", kSample + 10 * 86400},
      {"Thursday, 01-Jan-30 00:00:00 GMT", 1893456000},  // two-digit years below 70: 20YY
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
      {"784111777", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(ParseHttpDate(c.text), c.want);
  }
}

TEST(HttpDate, RoundTrips) {
  // The last value is 23:59:59 on 31 December 2099, so the round trip is tried from the epoch up
  // to the end of that year.
  for (std::time_t t :
       {std::time_t{0}, kSample, std::time_t{1700000000}, std::time_t{4102444799}}) {
    EXPECT_EQ(ParseHttpDate(FormatHttpDate(t)), t);
  }
}

}  // namespace
}  // namespace platform::http
