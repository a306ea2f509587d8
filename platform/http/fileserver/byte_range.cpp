#include "platform/http/fileserver/byte_range.h"

#include <limits>
#include <optional>

#include "platform/http/headers.h"
#include "platform/text/ascii.h"

namespace platform::http {
namespace {

// A non-empty run of digits; values past the 64-bit range saturate, which only ever makes a
// position lie beyond the content or a length cover all of it.
std::optional<uint64_t> ParsePosition(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

// One element of the range list. Sets `out` to the satisfiable part, or leaves it empty when the
// range lies outside the content. False when the element is malformed.
bool ParseElement(std::string_view element, uint64_t size, std::optional<ByteRange>& out) {
  size_t dash = element.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view first_text = text::TrimOws(element.substr(0, dash));
  std::string_view last_text = text::TrimOws(element.substr(dash + 1));
  out.reset();
  if (first_text.empty()) {  // suffix-range: the last N bytes
    std::optional<uint64_t> suffix = ParsePosition(last_text);
    if (!suffix) return false;
    if (*suffix == 0) return true;
    uint64_t length = *suffix < size ? *suffix : size;
    out = ByteRange{size - length, length};
    return true;
  }
  std::optional<uint64_t> first = ParsePosition(first_text);
  if (!first) return false;
  uint64_t last = std::numeric_limits<uint64_t>::max();
  if (!last_text.empty()) {
    std::optional<uint64_t> parsed = ParsePosition(last_text);
    if (!parsed || *parsed < *first) return false;
    last = *parsed;
  }
  if (*first >= size) return true;
  if (last >= size) last = size - 1;
  out = ByteRange{*first, last - *first + 1};
  return true;
}

}  // namespace

std::string ByteRange::ContentRange(uint64_t size) const {
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
         std::to_string(size);
}

Result<std::vector<ByteRange>> ParseRange(std::string_view header, uint64_t size) {
  header = text::TrimOws(header);
  if (header.empty()) return std::vector<ByteRange>{};
  size_t equals = header.find('=');
  if (equals == std::string_view::npos) return Fail("invalid range: no unit");
  if (!EqualsIgnoreCase(text::TrimOws(header.substr(0, equals)), "bytes")) {
    return std::vector<ByteRange>{};
  }

  std::vector<ByteRange> ranges;
  size_t elements = 0;
  uint64_t total = 0;
  std::string_view rest = header.substr(equals + 1);
  for (std::string_view element; text::NextListElement(rest, element);) {
    if (++elements > kMaxRanges) return Fail("invalid range: too many ranges");
    std::optional<ByteRange> range;
    if (!ParseElement(element, size, range)) return Fail("invalid range: malformed range");
    if (range) {
      total += range->length;
      ranges.push_back(*range);
    }
  }
  if (elements == 0) return Fail("invalid range: no range");
  if (size == 0) return std::vector<ByteRange>{};
  if (ranges.empty()) return Fail("invalid range: failed to overlap");
  if (total > size) return std::vector<ByteRange>{};
  return ranges;
}

}  // namespace platform::http
