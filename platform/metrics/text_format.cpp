/*
 * Checks metric and label names, and appends escaped text and numbers to an exposition being
 * built. Both escaping functions run AppendUtf8Escaped with a rule of their own for ASCII
 * characters, so broken UTF-8 is repaired the same way in help texts and label values. Numbers go
 * through std::to_chars, which ignores the locale.
 */
#include "platform/metrics/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/text/unicode.h"

namespace platform::metrics {
namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// `escape` either appends a replacement and returns true, or returns false to have the character
// copied as it is. It sees ASCII only; DecodeRune handles other bytes and moves i past them.
template <class Escape>
void AppendUtf8Escaped(std::string& out, std::string_view text, Escape escape) {
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (!escape(out, static_cast<char>(c))) out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t start = i;
    char32_t rune = text::DecodeRune(text, i);
    // A replacement character decoded from a single byte means a bad byte. A genuine U+FFFD takes
    // three bytes and is copied unchanged.
    if (rune == text::kReplacementChar && i - start == 1) {
      text::AppendRune(out, text::kReplacementChar);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
}

}  // namespace

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = IsAsciiLetter(c) || c == '_' || c == ':' || (i > 0 && IsDigit(c));
    if (!ok) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = IsAsciiLetter(c) || c == '_' || (i > 0 && IsDigit(c));
    if (!ok) return false;
  }
  return true;
}

void AppendEscapedHelp(std::string& out, std::string_view help) {
  AppendUtf8Escaped(out, help, [](std::string& o, char c) {
    if (c == '\\') return o.append("\\\\"), true;
    if (c == '\n') return o.append("\\n"), true;
    return false;
  });
}

void AppendEscapedLabelValue(std::string& out, std::string_view value) {
  AppendUtf8Escaped(out, value, [](std::string& o, char c) {
    if (c == '\\') return o.append("\\\\"), true;
    if (c == '"') return o.append("\\\""), true;
    if (c == '\n') return o.append("\\n"), true;
    return false;
  });
}

void AppendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
  } else if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
  } else {
    // Fixed notation unless the decimal exponent is below -4 or 21 and above, where the
    // scientific form is shorter to read (0.0005, 1766256346.25, 1e+21, 1e-05).
    char buf[64];
    auto [sci_end, sci_ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(sci_end - buf));
    int exponent = std::atoi(sci.data() + sci.find('e') + 1);
    if (exponent < -4 || exponent >= 21) {
      out.append(sci);
      return;
    }
    // The exponent range bounds the length: at most 21 digits before the point, or "0.000" and up
    // to 17 digits, so buf is large enough.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, end);
  }
}

void AppendValue(std::string& out, uint64_t v) {
  // The largest uint64_t has 20 digits.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace platform::metrics
