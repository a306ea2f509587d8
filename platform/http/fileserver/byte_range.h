// The Range request header for byte ranges (RFC 9110 section 14).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform::http {

// Ranges beyond this many in one header are refused (416): each part of a multipart reply costs
// a part header, so many tiny ranges would multiply the bytes sent for a short request.
inline constexpr size_t kMaxRanges = 64;

// A satisfiable range of a representation of known size: bytes [start, start + length).
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;

  // "bytes FIRST-LAST/SIZE", the Content-Range value for this range.
  std::string ContentRange(uint64_t size) const;
  bool operator==(const ByteRange&) const = default;
};

// The ranges that `header` (a Range field value) asks of content `size` bytes long, in the order
// asked, each clamped to the content.
// - An empty vector means "answer with the whole content": the header is empty, its unit is not
//   "bytes" (compared without regard to case), the content is empty, or the ranges add up to
//   more bytes than the content (overlapping ranges; the whole content is then the cheaper
//   answer).
// - An error means "answer 416": the header is malformed (no "=", a bound that is not digits, a
//   first position after the last, no range at all), no range overlaps the content, or it holds
//   more than kMaxRanges ranges.
// Ranges that do not overlap the content are dropped when at least one other does.
Result<std::vector<ByteRange>> ParseRange(std::string_view header, uint64_t size);

}  // namespace platform::http
