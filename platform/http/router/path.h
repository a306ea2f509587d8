// URL path escaping and the path text the router matches against.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/request.h"

namespace platform::http {

// `path` with every byte percent-escaped as "%XY" (upper-case hexadecimal), except the bytes that
// stand for themselves in a URL path: ASCII letters and digits, "-" "_" "." "~" and
// "$" "&" "+" "," "/" ":" ";" "=" "@". ("!" "'" "(" ")" "*" and "?" are escaped.)
std::string EscapePath(std::string_view path);

// Whether `escaped` is exactly EscapePath(decoded). Allocates nothing.
bool IsStandardEscaping(std::string_view escaped, std::string_view decoded);

// The text routes are matched against: req.raw_path when it is not the standard escaping of
// req.path (an escaped "/", lower-case hexadecimal digits, an escape of a byte that needs none),
// req.path otherwise, and "/" when that text is empty. The view refers into `req`.
std::string_view RoutingPath(const Request& req);

}  // namespace platform::http
