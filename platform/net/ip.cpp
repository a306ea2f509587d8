/*
 * Turns address text into bytes and back, and splits a host from its port. ParseIP sends text with
 * a colon to ParseV6 and the rest to ParseV4, which ParseV6 also uses for a dotted tail. FormatIP
 * chooses between dotted decimal and hex groups from the stored bytes. SplitHostPort only cuts the
 * text: it returns views into its argument and checks neither the address nor the port number.
 */
#include "platform/net/ip.h"

#include <cstdio>

#include "platform/text/ascii.h"

namespace platform::net {
namespace {

// Parses a dotted-decimal IPv4 address into out[0..3].
bool ParseV4(std::string_view s, uint8_t* out) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    size_t start = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      // Checked after each digit, so value never exceeds 2559 and a long run of digits cannot
      // overflow it.
      if (value > 255) return false;
      ++i;
    }
    if (i - start > 1 && s[start] == '0') return false;  // leading zero
    out[part++] = static_cast<uint8_t>(value);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

// Writes groups from the left as if "::" took no room and remembers its place in `ellipsis`; the
// bytes after it move to the right end at the finish. For "1::2", n is 4 and ellipsis 2, so shift
// is 12: bytes 2 and 3 move to 14 and 15, and bytes 2 to 13 become zero.
bool ParseV6(std::string_view s, uint8_t* out) {
  int ellipsis = -1;  // byte index where "::" stands
  size_t i = 0;
  int n = 0;  // bytes written
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) {
      for (int k = 0; k < 16; ++k) out[k] = 0;
      return true;
    }
  }
  while (i < s.size()) {
    if (n >= 16) return false;
    size_t start = i;
    unsigned value = 0;
    // Reads up to five digits so that an overlong group is caught by the check below.
    while (i < s.size() && i - start < 5 && text::HexDigitValue(s[i]) >= 0) {
      value = value * 16 + static_cast<unsigned>(text::HexDigitValue(s[i]));
      ++i;
    }
    size_t digits = i - start;
    if (digits == 0 || digits > 4) return false;
    if (i < s.size() && s[i] == '.') {  // an IPv4 tail
      // Without "::" the tail must fill exactly the last four bytes. The hex value read so far is
      // dropped, as ParseV4 starts again from `start`.
      if (ellipsis < 0 && n != 12) return false;
      if (n + 4 > 16) return false;
      if (!ParseV4(s.substr(start), out + n)) return false;
      n += 4;
      i = s.size();
      break;
    }
    out[n++] = static_cast<uint8_t>(value >> 8);
    out[n++] = static_cast<uint8_t>(value);
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return false;  // a second "::"
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // a trailing single colon
    }
  }
  if (n < 16) {
    if (ellipsis < 0) return false;
    int shift = 16 - n;
    // Goes from the end down because the two ranges can overlap.
    for (int k = n - 1; k >= ellipsis; --k) out[k + shift] = out[k];
    for (int k = ellipsis; k < ellipsis + shift; ++k) out[k] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  return true;
}

bool IsV4Mapped(const IPAddress& ip) {
  for (int k = 0; k < 10; ++k) {
    if (ip.bytes[k] != 0) return false;
  }
  return ip.bytes[10] == 0xff && ip.bytes[11] == 0xff;
}

std::string FormatV4(const uint8_t* b) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

}  // namespace

std::optional<IPAddress> ParseIP(std::string_view text) {
  IPAddress ip;
  if (text.find(':') == std::string_view::npos) {
    if (!ParseV4(text, ip.bytes.data())) return std::nullopt;
    ip.is_v4 = true;
    return ip;
  }
  if (!ParseV6(text, ip.bytes.data())) return std::nullopt;
  return ip;
}

std::string FormatIP(const IPAddress& ip) {
  if (ip.is_v4) return FormatV4(ip.bytes.data());
  if (IsV4Mapped(ip)) return FormatV4(ip.bytes.data() + 12);
  uint16_t groups[8];
  for (int g = 0; g < 8; ++g)
    groups[g] = static_cast<uint16_t>(ip.bytes[2 * g] << 8 | ip.bytes[2 * g + 1]);
  int best_start = -1, best_len = 0;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && groups[g] == 0) ++g;
    // The strict comparison keeps the first of equally long runs.
    if (g - start > best_len) {
      best_start = start;
      best_len = g - start;
    }
  }
  if (best_len < 2) best_start = -1;
  std::string out;
  char buf[8];
  for (int g = 0; g < 8; ++g) {
    if (g == best_start) {
      out += "::";
      // Stops on the last zero group, since the loop's own ++g takes the final step.
      g += best_len - 1;
      continue;
    }
    // After "::" the text already ends in a colon, so none is added.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[g]);
    out += buf;
  }
  return out;
}

// An empty host or port is accepted: ":80" gives host "" and port "80". An unbracketed "::1" is
// refused for its second colon.
std::optional<HostPort> SplitHostPort(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string_view rest = text.substr(close + 2);
    if (rest.find_first_of("[]:") != std::string_view::npos) return std::nullopt;
    return HostPort{text.substr(1, close - 1), rest};
  }
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
    return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return HostPort{host, text.substr(colon + 1)};
}

}  // namespace platform::net
