// HTTP dates (RFC 9110 section 5.6.7), at the resolution of seconds.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

// `t` (seconds since the epoch) as an IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(std::time_t t);

// The time given by an HTTP date in any of the three forms recipients must accept:
// IMF-fixdate, the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year
// below 70 is read as 20YY, else as 19YY) and the asctime form ("Sun Nov  6 08:49:37 1994").
// nullopt when `text` is none of them exactly (leading and trailing blanks are allowed).
std::optional<std::time_t> ParseHttpDate(std::string_view text);

}  // namespace platform::http
