#include "platform/pg/row.h"

#include <libpq-fe.h>

#include <charconv>

namespace platform::pg {
namespace {

std::string ColumnName(int col) { return "column " + std::to_string(col); }

// Reads exactly `width` digits (or at least `width` when `at_least`) from `s` at `i`.
bool ReadDigits(std::string_view s, size_t& i, size_t width, int64_t& out, bool at_least = false) {
  size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && (at_least || i - start < width)) ++i;
  // The cap matters for `at_least`, which has no upper width: 18 digits fit in an int64_t, so
  // from_chars cannot overflow and its result needs no check. On failure `i` may already have
  // moved, so callers give up instead of trying another format.
  if (i - start < width || i - start > 18) return false;
  std::from_chars(s.data() + start, s.data() + i, out);
  return true;
}

bool Expect(std::string_view s, size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

}  // namespace

Result<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] { return Fail("cannot parse timestamp \"" + std::string(text) + "\""); };
  std::string_view s = text;
  bool bc = s.ends_with(" BC");
  // The era follows the offset at the very end of the text, so it is cut off first and the rest
  // parses like any other date.
  if (bc) s.remove_suffix(3);
  size_t i = 0;
  int64_t y, mo, d, h, mi, sec;
  if (!ReadDigits(s, i, 4, y, true) || !Expect(s, i, '-') || !ReadDigits(s, i, 2, mo) ||
      !Expect(s, i, '-') || !ReadDigits(s, i, 2, d) || !Expect(s, i, ' ') ||
      !ReadDigits(s, i, 2, h) || !Expect(s, i, ':') || !ReadDigits(s, i, 2, mi) ||
      !Expect(s, i, ':') || !ReadDigits(s, i, 2, sec)) {
    return bad();
  }
  int64_t micros = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the sixth are consumed but dropped, not rounded: ".1234567" gives 123456.
      if (digits < 6) micros = micros * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return bad();
    // Scales a short fraction up to microseconds: ".5" reads 5 with one digit, then five
    // multiplications make it 500000.
    for (; digits < 6; ++digits) micros *= 10;
  }
  // Stays 0 when the text has no offset, which is how a plain timestamp is read as UTC.
  int64_t offset = 0;  // seconds east of UTC
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i++] == '-' ? -1 : 1;
    int64_t oh = 0, om = 0, os = 0;
    if (!ReadDigits(s, i, 2, oh)) return bad();
    // The comma expression steps over the colon before reading, so minutes and seconds are each
    // optional but need two digits once their colon is there.
    if (i < s.size() && s[i] == ':' && (++i, !ReadDigits(s, i, 2, om))) return bad();
    if (i < s.size() && s[i] == ':' && (++i, !ReadDigits(s, i, 2, os))) return bad();
    offset = sign * (oh * 3600 + om * 60 + os);
  }
  // Leftover text is an error, so a value is never accepted on the strength of its beginning.
  if (i != s.size()) return bad();
  // The calendar type has a year 0 and PostgreSQL's BC years do not, hence the shift: 1 BC becomes
  // 0 and 44 BC becomes -43.
  year_month_day date{year(static_cast<int>(bc ? 1 - y : y)), month(static_cast<unsigned>(mo)),
                      day(static_cast<unsigned>(d))};
  // ok() rejects dates such as 30 February. Second 60 is let through and carries over in the sum
  // below: 23:59:60 becomes midnight of the next day.
  if (!date.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  // Computed in microseconds, which cover every PostgreSQL timestamp; the clock's own
  // resolution (nanoseconds) spans only the years 1678 to 2262.
  int64_t total = (static_cast<int64_t>(sys_days(date).time_since_epoch().count()) * 86400 +
                   h * 3600 + mi * 60 + sec - offset) *
                      1'000'000 +
                  micros;
  // The clock's range in whole microseconds, rounded towards zero, so that converting an accepted
  // total to the clock's own unit cannot overflow.
  constexpr int64_t kLimit = duration_cast<microseconds>(system_clock::duration::max()).count();
  if (total > kLimit || total < -kLimit) {
    return Fail("timestamp out of range: \"" + std::string(text) + "\"");
  }
  return system_clock::time_point(duration_cast<system_clock::duration>(microseconds(total)));
}

Row::Row(std::shared_ptr<const pg_result> result, int row)
    : result_(std::move(result)), row_(row) {}

int Row::columns() const { return PQnfields(result_.get()); }

Result<int> Row::Index(std::string_view name) const {
  // PQfnumber folds an unquoted name to lower case; the names here are taken as they are.
  std::string quoted = "\"" + std::string(name) + "\"";
  int col = PQfnumber(result_.get(), quoted.c_str());
  if (col < 0) return Fail("no column \"" + std::string(name) + "\"");
  return col;
}

Result<std::optional<std::string_view>> Row::Raw(int col) const {
  const PGresult* res = result_.get();
  if (col < 0 || col >= PQnfields(res)) {
    return Fail(ColumnName(col) + " out of range (" + std::to_string(PQnfields(res)) + " columns)");
  }
  // Must come before PQgetvalue, which returns an empty string for NULL and would make it look
  // like an empty text.
  if (PQgetisnull(res, row_, col)) return std::optional<std::string_view>();
  // The view points into the result's memory and is valid only while the result lives, so the
  // public getters copy or convert it before returning.
  return std::optional<std::string_view>(
      std::string_view(PQgetvalue(res, row_, col), PQgetlength(res, row_, col)));
}

Result<std::optional<std::string>> Row::OptText(int col) const {
  auto raw = Raw(col);
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**raw));
}

Result<std::string> Row::Text(int col) const {
  auto v = OptText(col);
  if (!v) return std::unexpected(v.error());
  if (!*v) return Fail(ColumnName(col) + " is NULL");
  return std::move(**v);
}

Result<std::optional<int64_t>> Row::OptInt(int col) const {
  auto raw = Raw(col);
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::optional<int64_t>();
  std::string_view s = **raw;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars stops at the first character that does not fit, so the end pointer is checked too:
  // "12.5" would otherwise read as 12. A number too large for 64 bits fails through `ec`.
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) {
    return Fail(ColumnName(col) + ": not an integer: \"" + std::string(s) + "\"");
  }
  return std::optional<int64_t>(value);
}

Result<int64_t> Row::Int(int col) const {
  auto v = OptInt(col);
  if (!v) return std::unexpected(v.error());
  if (!*v) return Fail(ColumnName(col) + " is NULL");
  return **v;
}

Result<bool> Row::Bool(int col) const {
  auto raw = Raw(col);
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return Fail(ColumnName(col) + " is NULL");
  if (**raw == "t") return true;
  if (**raw == "f") return false;
  return Fail(ColumnName(col) + ": not a boolean: \"" + std::string(**raw) + "\"");
}

Result<std::optional<std::chrono::system_clock::time_point>> Row::OptTime(int col) const {
  auto raw = Raw(col);
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::optional<std::chrono::system_clock::time_point>();
  auto t = ParseTimestamp(**raw);
  if (!t) return std::unexpected(t.error().Wrap(ColumnName(col)));
  return std::optional(*t);
}

Result<std::chrono::system_clock::time_point> Row::Time(int col) const {
  auto v = OptTime(col);
  if (!v) return std::unexpected(v.error());
  if (!*v) return Fail(ColumnName(col) + " is NULL");
  return **v;
}

}  // namespace platform::pg
