/*
 * Converts between epoch seconds and HTTP date text, in UTC and with fixed English names, whatever
 * the locale. Parsing tries three forms in turn, each running its own Scanner over the same text
 * through a chain of && that stops at the first mismatch. The fields of the form that matches are
 * range-checked and passed to timegm. Until just before that call, tm_year holds the full year,
 * not the offset from 1900.
 */
#include "platform/http/fileserver/http_date.h"

#include <array>
#include <cstdio>

#include "platform/text/ascii.h"

namespace platform::http {
namespace {

// Indexed by tm_wday, so Sunday must come first. Formatting prints data() with %s, which relies on
// the entries being NUL-terminated literals.
constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// The index is tm_mon, 0 for January, in both directions.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text being parsed; every Take* consumes on success only.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : rest_(text) {}

  bool Literal(std::string_view lit) {
    if (!rest_.starts_with(lit)) return false;
    rest_.remove_prefix(lit.size());
    return true;
  }
  // Reports only that a name matched; which weekday it was is not kept, and timegm does not need
  // it.
  bool OneOf(const auto& names) {
    for (std::string_view name : names) {
      if (Literal(name)) return true;
    }
    return false;
  }
  // Exactly `count` digits.
  bool Digits(int count, int& value) {
    if (rest_.size() < static_cast<size_t>(count)) return false;
    // `value` may be left partly filled on failure; only `rest_` is guaranteed unchanged.
    value = 0;
    for (int i = 0; i < count; ++i) {
      char c = rest_[i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    rest_.remove_prefix(count);
    return true;
  }
  bool Month(int& month) {
    for (size_t i = 0; i < kMonths.size(); ++i) {
      if (Literal(kMonths[i])) {
        month = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool Time(std::tm& tm) {
    return Digits(2, tm.tm_hour) && Literal(":") && Digits(2, tm.tm_min) && Literal(":") &&
           Digits(2, tm.tm_sec);
  }
  bool AtEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool ParseImfFixdate(std::string_view text, std::tm& tm) {
  Scanner s(text);
  return s.OneOf(kShortDays) && s.Literal(", ") && s.Digits(2, tm.tm_mday) && s.Literal(" ") &&
         s.Month(tm.tm_mon) && s.Literal(" ") && s.Digits(4, tm.tm_year) && s.Literal(" ") &&
         s.Time(tm) && s.Literal(" GMT") && s.AtEnd();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool ParseRfc850(std::string_view text, std::tm& tm) {
  Scanner s(text);
  int year = 0;
  if (!(s.OneOf(kLongDays) && s.Literal(", ") && s.Digits(2, tm.tm_mday) && s.Literal("-") &&
        s.Month(tm.tm_mon) && s.Literal("-") && s.Digits(2, year) && s.Literal(" ") && s.Time(tm) &&
        s.Literal(" GMT") && s.AtEnd())) {
    return false;
  }
  // 94 becomes 1994, 70 becomes 1970 and 69 becomes 2069.
  tm.tm_year = year < 70 ? 2000 + year : 1900 + year;
  return true;
}

// "Sun Nov  6 08:49:37 1994" (the day of month padded with a space, or two digits)
bool ParseAsctime(std::string_view text, std::tm& tm) {
  Scanner s(text);
  if (!(s.OneOf(kShortDays) && s.Literal(" ") && s.Month(tm.tm_mon) && s.Literal(" "))) {
    return false;
  }
  // One space is already consumed, so a second one means a padded single digit, as in "Nov  6";
  // "Nov 16" takes the two-digit branch.
  bool day_ok = s.Literal(" ") ? s.Digits(1, tm.tm_mday) : s.Digits(2, tm.tm_mday);
  return day_ok && s.Literal(" ") && s.Time(tm) && s.Literal(" ") && s.Digits(4, tm.tm_year) &&
         s.AtEnd();
}

// Digits cannot produce a negative number, so the time fields need only upper bounds. Second 60
// admits a leap second, which timegm carries into the next minute.
bool InRange(const std::tm& tm) {
  return tm.tm_mday >= 1 && tm.tm_mday <= 31 && tm.tm_hour <= 23 && tm.tm_min <= 59 &&
         tm.tm_sec <= 60;
}

}  // namespace

std::string FormatHttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kShortDays[tm.tm_wday].data(), tm.tm_mday, kMonths[tm.tm_mon].data(),
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  text = text::TrimOws(text);
  for (auto parse : {ParseImfFixdate, ParseRfc850, ParseAsctime}) {
    // A fresh tm for each form keeps fields filled by a failed attempt out of the next one.
    std::tm tm{};
    if (!parse(text, tm)) continue;
    // Once a form matches, its verdict is final: hour 24 gives nullopt without trying the
    // remaining forms.
    if (!InRange(tm)) return std::nullopt;
    // timegm counts years from 1900, so 1994 becomes 94.
    tm.tm_year -= 1900;
    return timegm(&tm);
  }
  return std::nullopt;
}

}  // namespace platform::http
