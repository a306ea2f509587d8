// IP addresses in text form: strict parsing, canonical output, and host:port splitting.
//
// Thread safety: all functions are pure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

// An IPv4 or IPv6 address. IPv4 addresses are kept as IPv4 (4 bytes); IPv6 ones as 16 bytes.
struct IPAddress {
  std::array<uint8_t, 16> bytes{};
  bool is_v4 = false;  // when true only bytes[0..3] are used
};

// Parses a plain address: IPv4 dotted decimal (four numbers 0-255, no leading zeros), or IPv6
// text (with "::" compression and an optional dotted IPv4 tail). Brackets, ports and zones
// ("%eth0") make it invalid. nullopt when invalid.
std::optional<IPAddress> ParseIP(std::string_view text);

// Canonical text: IPv4, and IPv4-mapped IPv6 (::ffff:a.b.c.d), in dotted decimal; every other
// IPv6 address in the RFC 5952 form (lower-case hex groups without leading zeros, the longest run
// of two or more zero groups — the first of equal runs — written as "::").
std::string FormatIP(const IPAddress& ip);

// Splits "host:port" (a bracketed IPv6 host allowed: "[::1]:80"). nullopt when the text has no
// port: no colon, or more than one colon outside brackets, or malformed brackets.
struct HostPort {
  std::string_view host;
  std::string_view port;
};
std::optional<HostPort> SplitHostPort(std::string_view text);

}  // namespace platform::net
