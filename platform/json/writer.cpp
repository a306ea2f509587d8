/*
 * Appends texts, booleans and integers as JSON to the caller's string, keeping what it already
 * holds. Text goes out in runs: a table lookup finds the next byte that needs care, everything
 * before it is copied in one piece, and that byte is then escaped as ASCII or decoded as UTF-8.
 */
#include "platform/json/writer.h"

#include <array>
#include <charconv>

#include "platform/text/ascii.h"
#include "platform/text/unicode.h"

namespace platform::json {
namespace {

// Bytes that cannot be copied as they stand: controls, the quote, the backslash, the three
// HTML-sensitive characters, and every non-ASCII byte (checked as UTF-8).
constexpr auto kNeedsCare = [] {
  std::array<bool, 256> care{};
  for (int b = 0; b < 0x20; ++b) care[b] = true;
  for (int b = 0x80; b < 0x100; ++b) care[b] = true;
  care['"'] = care['\\'] = care['<'] = care['>'] = care['&'] = true;
  return care;
}();

void AppendEscapedAscii(std::string& out, unsigned char b) {
  switch (b) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\r':
      out.append("\\r");
      return;
    default: {
      char esc[6] = {
          '\\', 'u', '0', '0', text::kLowerHexDigits[b >> 4], text::kLowerHexDigits[b & 0xF]};
      out.append(esc, 6);
    }
  }
}

}  // namespace

void AppendJson(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && !kNeedsCare[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      AppendEscapedAscii(out, b);
      ++i;
      continue;
    }
    size_t start = i;
    char32_t c = text::DecodeRune(s, i);
    // DecodeRune moves i past what it decoded. A genuine U+FFFD in the text takes three bytes, so
    // a replacement character of width one marks an invalid byte; the genuine one is copied below.
    if (c == text::kReplacementChar && i - start == 1) {
      out.append("\\ufffd");
    } else if (c == 0x2028) {
      out.append("\\u2028");
    } else if (c == 0x2029) {
      out.append("\\u2029");
    } else {
      out.append(s.data() + start, i - start);
    }
  }
  out.push_back('"');
}

void AppendJson(std::string& out, bool b) { out.append(b ? "true" : "false"); }

void AppendJson(std::string& out, long long i) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room and ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, end);
}

void AppendJson(std::string& out, unsigned long long i) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, end);
}

}  // namespace platform::json
