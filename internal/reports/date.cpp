/*
 * Converts between YYYY-MM-DD text and chrono dates; ParseDate checks the layout first, then
 * leaves it to the calendar type to say whether that day exists.
 */
#include "internal/reports/date.h"

#include <cstdio>

namespace reports {

namespace {

// Does no bounds check: the caller guarantees that from + count is within text. Signs and spaces
// fail.
bool Digits(std::string_view text, size_t from, size_t count, int& out) {
  out = 0;
  for (size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

platform::Result<std::chrono::year_month_day> ParseDate(std::string_view text) {
  auto invalid = [&] {
    return platform::Fail("invalid date \"" + std::string(text) + "\" (want YYYY-MM-DD)");
  };
  int y = 0, m = 0, d = 0;
  // The length test must come first, since it keeps the indexing after it in bounds.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !Digits(text, 0, 4, y) ||
      !Digits(text, 5, 2, m) || !Digits(text, 8, 2, d)) {
    return invalid();
  }
  std::chrono::year_month_day date{std::chrono::year(y),
                                   std::chrono::month(static_cast<unsigned>(m)),
                                   std::chrono::day(static_cast<unsigned>(d))};
  // Digits lets through month 13 or April 31; ok() refuses them.
  if (!date.ok()) return invalid();
  return date;
}

std::string FormatDate(std::chrono::year_month_day date) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return buf;
}

}  // namespace reports
