// Response compression (gzip, raw deflate) for replies whose content type allows it.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.h"

namespace platform::http::middleware {

// The content types compressed when Compress is given none, compared with the part of the
// reply's "Content-Type" before any ";", exactly as written.
inline constexpr std::array<std::string_view, 10> kDefaultCompressibleTypes = {
    "text/html",
    "text/css",
    "text/plain",
    "text/javascript",
    "application/javascript",
    "application/x-javascript",
    "application/json",
    "application/atom+xml",
    "application/rss+xml",
    "image/svg+xml",
};

// A stage that compresses replies at zlib `level` (-1 for zlib's default, 0 to 9).
//
// The encoding comes from the first "Accept-Encoding" value, taken without regard to case: gzip
// (RFC 1952) when it contains "gzip", else raw deflate (RFC 1951, no zlib wrapper) when it
// contains "deflate", else none. Quality values are not looked at ("gzip;q=0" selects gzip).
//
// The decision falls when the status is committed (WriteHeader, or the first Write or Flush):
// a reply that already has "Content-Encoding" passes unchanged; one whose content type is in
// `types` (kDefaultCompressibleTypes when empty) gets "Content-Encoding", "Vary:
// Accept-Encoding" added, "Content-Length" removed, and a compressed body; anything else,
// including a reply with no content type then, passes unchanged. A status committed a second
// time goes straight to the inner writer. Flush pushes out what was compressed so far.
// When later stages return the stream is finished.
//
// Encoders are kept in a pool shared by every request and thread (guarded by a mutex) and
// reused; a reply that is not compressed takes none.
// REQUIRES: -1 <= level <= 9.
Middleware Compress(int level, std::vector<std::string> types = {});

}  // namespace platform::http::middleware
