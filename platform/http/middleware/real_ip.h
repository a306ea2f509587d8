// The client's address from proxy headers.
#pragma once

#include <string_view>

#include "platform/http/handler.h"

namespace platform::http::middleware {

// A stage that replaces req.remote_ip with the address a proxy reported. It looks at
// "True-Client-IP", "X-Real-IP" and "X-Forwarded-For" (of which only the text before the first
// ",", untrimmed), each by its first value, and takes the first that is present and not empty.
// That text replaces the address only when it is a plain IPv4 or IPv6 address (no port, no
// brackets, no zone); otherwise the connection's peer address stays. A chosen value that is not
// an address does not lead on to the next header.
//
// Trust: these headers are believed as sent. Whoever can reach the server directly can claim
// any address; deploy it behind a proxy that sets or strips them.
Middleware RealIP();

// Whether `text` is exactly an IPv4 address in dotted-decimal form or an IPv6 address in text
// form, with nothing around it.
bool IsPlainIPAddress(std::string_view text);

}  // namespace platform::http::middleware
