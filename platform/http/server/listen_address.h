// Turning a listen address ("host:port") into the endpoint to bind. Internal to the server.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "platform/asio/asio.h"
#include "platform/base/error.h"

namespace platform::http {

struct ListenEndpoint {
  asio::ip::tcp::endpoint endpoint;
  bool every_interface = false;  // empty host: dual-stack [::], falling back to 0.0.0.0
};

// Splits "host:port", "[v6]:port" or ":port". Fails on a missing port or a malformed address.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);

// The endpoint for `addr`: IP literals and numeric ports directly, host names and service names
// through the resolver (an IPv4 address preferred, as for "localhost").
Awaitable<Result<ListenEndpoint>> ResolveListenAddress(std::string addr);

}  // namespace platform::http
