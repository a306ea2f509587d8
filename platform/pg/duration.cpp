/*
 * Turns text such as "1h30m" or "-1.5s" into a signed count of nanoseconds. ParseDuration reads an
 * optional sign once, then takes one number and unit from the front of the text per loop turn and
 * adds it to an unsigned total, testing each integer step against the signed 64-bit limit before
 * doing it. Its errors quote the whole input, not just the part that failed.
 */
#include <cstdint>
#include <limits>
#include <string>

#include "platform/pg/config.h"

namespace platform::pg {
namespace {

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

// Longest names first, so "ms" is not read as "m" followed by "s".
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 MICRO SIGN
    {"\xCE\xBCs", 1'000},  // U+03BC GREEK SMALL LETTER MU
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::unexpected<Error> Invalid(std::string_view text) {
  return Fail("invalid duration \"" + std::string(text) + "\"");
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero needs no unit, signed or not; "00" does not match here and fails below for want of
  // one.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Invalid(text);

  // Accumulated in unsigned nanoseconds; the limit is that of a signed 64-bit count.
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Tested before multiplying, because unsigned arithmetic wraps silently: after
      // 922337203685477580 a further 7 reaches the limit exactly and passes, while an 8 sets
      // overflow.
      if (whole > (kLimit - (s[i] - '0')) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    bool had_whole = i > 0;
    std::string_view fraction;
    if (i < s.size() && s[i] == '.') {
      size_t start = ++i;
      while (i < s.size() && IsDigit(s[i])) ++i;
      fraction = s.substr(start, i - start);
    }
    if (!had_whole && fraction.empty()) return Invalid(text);
    if (overflow) return Invalid(text);
    s.remove_prefix(i);

    size_t unit_len = 0;
    while (unit_len < s.size() && s[unit_len] != '.' && !IsDigit(s[unit_len])) ++unit_len;
    if (unit_len == 0) {
      return Fail("missing unit in duration \"" + std::string(text) + "\"");
    }
    // The whole run up to the next digit or point is compared, so "ms" matches only "ms", and "1h
    // 30m" fails on the unit "h ".
    std::string_view unit_name = s.substr(0, unit_len);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unit_name) unit = &u;
    }
    if (unit == nullptr) {
      return Fail("unknown unit \"" + std::string(unit_name) + "\" in duration \"" +
                  std::string(text) + "\"");
    }
    s.remove_prefix(unit_len);

    if (whole > kLimit / unit->nanos) return Invalid(text);
    uint64_t value = whole * unit->nanos;
    // The fraction contributes fraction * unit, digit by digit, truncated below a nanosecond.
    double scale = static_cast<double>(unit->nanos);
    double part = 0;
    // For "1.5h" the 5 is weighted by 360'000'000'000 and adds 1'800'000'000'000 to the
    // 3'600'000'000'000 of the whole hour.
    for (char c : fraction) {
      scale /= 10;
      part += (c - '0') * scale;
    }
    uint64_t frac_nanos = static_cast<uint64_t>(part);
    if (value > kLimit - frac_nanos) return Invalid(text);
    value += frac_nanos;
    if (total > kLimit - value) return Invalid(text);
    total += value;
  }
  // total never exceeds the signed maximum, so neither the cast nor the negation can overflow.
  auto count = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(negative ? -count : count);
}

}  // namespace platform::pg
