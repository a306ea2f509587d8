// Failure recovery: an exception that escapes a handler becomes status 500.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/handler.h"

namespace platform::http::middleware {

// A stage that catches what later stages and the handler throw. AbortHandler is thrown on, so
// the server drops the connection without a reply. Anything else is reported on standard error
// (a blank line, " panic: " and the exception's what() or a description of what was thrown,
// then the call stack where it was caught; in colour when standard output is a terminal) and,
// unless the request's "Connection" header is exactly "Upgrade", answered with status 500 and
// an empty body (a status already sent stays; the writer drops the 500). The process goes on.
Middleware Recoverer();

// The report Recoverer writes for `what`, with `stack` as the call-stack text.
std::string FormatPanicReport(std::string_view what, std::string_view stack, bool colour);

}  // namespace platform::http::middleware
