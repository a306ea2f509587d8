// Reason phrases for status lines.
#pragma once

#include <string_view>

namespace platform::http {

// The standard reason phrase of `code` ("OK", "Not Found", "Request Header Fields Too Large"),
// or the empty text for a code without one.
std::string_view StatusText(int code);

}  // namespace platform::http
