/*
 * Percent-escapes a name byte by byte, so a multi-byte UTF-8 character becomes several escapes.
 */
#include "platform/http/fileserver/escape.h"

#include "platform/text/ascii.h"

namespace platform::http {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string EscapePathSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    // Where char is signed, a byte above 0x7F would be negative and break the indexing below; 0xE9
    // gives "%E9".
    auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += text::kUpperHexDigits[c >> 4];
      out += text::kUpperHexDigits[c & 0xF];
    }
  }
  return out;
}

}  // namespace platform::http
