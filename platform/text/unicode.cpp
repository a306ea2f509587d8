#include "platform/text/unicode.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/text/ascii.h"

namespace platform::text {
namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ull;

// Where the valid UTF-8 that starts at s[i] ends: the first byte that does not start a valid
// sequence, or s.size().
size_t validRunEnd(std::string_view s, size_t i) {
  while (i < s.size()) {
    while (s.size() - i >= 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & kHighBits) break;
      i += 8;
    }
    if (i == s.size()) break;
    size_t start = i;
    // A genuine U+FFFD takes three bytes; an invalid byte decodes with width one.
    if (DecodeRune(s, i) == kReplacementChar && i - start == 1) return start;
  }
  return i;
}

}  // namespace

char32_t DecodeRune(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  utf8proc_int32_t cp = -1;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0 || cp < 0) {
    ++i;
    return kReplacementChar;
  }
  i += static_cast<size_t>(n);
  return static_cast<char32_t>(cp);
}

void AppendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
    return;
  }
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool IsValidUtf8(std::string_view s) { return validRunEnd(s, 0) == s.size(); }

void RepairUtf8(std::string& s) {
  size_t bad = validRunEnd(s, 0);
  if (bad == s.size()) return;
  std::string out;
  out.reserve(s.size() + 16);
  out.append(s, 0, bad);
  for (size_t i = bad; i < s.size();) {
    out.append("\xEF\xBF\xBD");
    size_t good = validRunEnd(s, i + 1);
    out.append(s, i + 1, good - i - 1);
    i = good;
  }
  s.swap(out);
}

std::string RepairedUtf8Prefix(std::string_view s, size_t max_bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(std::min(s.size(), max_bytes));
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t c = DecodeRune(s, i);
    bool invalid = c == kReplacementChar && i - start == 1;
    size_t width = invalid ? kReplacement.size() : i - start;
    if (out.size() + width > max_bytes) break;
    if (invalid) {
      out.append(kReplacement);
    } else {
      out.append(s.substr(start, width));
    }
  }
  return out;
}

bool IsWhiteSpace(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!IsWhiteSpace(DecodeRune(s, next))) break;
    begin = next;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point (at most four bytes).
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    size_t next = start;
    char32_t c = DecodeRune(s, next);
    if (next != end) {  // the tail is not one whole code point: an invalid byte, not white space
      break;
    }
    if (!IsWhiteSpace(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string ToLowerSimple(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(AsciiToLower(static_cast<char>(b)));
      ++i;
      continue;
    }
    size_t start = i;
    char32_t c = DecodeRune(s, i);
    if (c == kReplacementChar && i - start == 1) {
      out.push_back(static_cast<char>(b));  // invalid byte: copied unchanged
      continue;
    }
    AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  }
  return out;
}

char32_t SimpleFold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // utf8proc exposes full case folding. Where the full folding of a code point is one code
  // point, it is also the simple folding; where it expands (U+00DF, U+0130, ...), the simple
  // folding keeps the code point's own class, so the code point stands for itself.
  utf8proc_int32_t dst[4];
  int last_boundclass = 0;
  utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), dst, 4,
                                               UTF8PROC_CASEFOLD, &last_boundclass);
  if (n == 1) return static_cast<char32_t>(dst[0]);
  return c;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ca = DecodeRune(a, i);
    char32_t cb = DecodeRune(b, j);
    if (ca != cb && SimpleFold(ca) != SimpleFold(cb)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace platform::text
