// Absolute http and https URLs as an outgoing request needs them: scheme, host, port and the
// request target. Only what a client must know to connect is parsed; the target is sent as
// written.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::http::client {

struct Url {
  bool tls = false;    // https
  std::string host;    // a DNS name (lower-cased) or an IP literal, without brackets
  uint16_t port = 0;   // the given port, or 80 / 443
  std::string target;  // path and query, "/" when the URL has none; never a fragment
  bool ip_literal = false;

  // The Host header's value: the host (IPv6 in brackets) and ":port" unless it is the default.
  std::string HostHeader() const;
};

// Parses "http://host[:port][/path][?query]" or the same with https. The scheme is matched
// without regard to case. Fails with a text naming what is wrong for: another scheme, user
// information ("user@"), an empty or malformed host, a port outside 1..65535, white space or
// control characters anywhere. A fragment ("#...") is dropped, as clients do.
Result<Url> ParseUrl(std::string_view text);

}  // namespace platform::http::client
