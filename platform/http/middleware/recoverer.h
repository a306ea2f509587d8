// Failure recovery: an exception that escapes a handler becomes status 500.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/handler.h"

namespace platform::http::middleware {

// A stage that catches what later stages and the handler throw. AbortHandler is thrown on, so
// the server drops the connection without a reply. Anything else is reported on standard error
// (a blank line, " panic: " and the exception's what() or a description of what was thrown,
// then a call stack) and, unless the request's "Connection" header is exactly "Upgrade",
// answered with status 500 and an empty body (a status already sent stays; the writer drops the
// 500). The process goes on.
//
// What the report shows, plainly:
//   - the call stack is the one of this stage's catch block: the recoverer and the server frames
//     below it, not the place where the exception was thrown (by then the handler's frames are
//     gone; C++ keeps no stack with an exception). The what() text is what locates the fault.
//   - the colour codes are chosen by whether standard OUTPUT is a terminal, while the report
//     goes to standard ERROR: run under a terminal with standard error sent to a file, the
//     file gets the codes; with only standard output redirected, the terminal gets none. This
//     follows the service's report contract.
Middleware Recoverer();

// The report Recoverer writes for `what`, with `stack` as the call-stack text.
std::string FormatPanicReport(std::string_view what, std::string_view stack, bool colour);

}  // namespace platform::http::middleware
