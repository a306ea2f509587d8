/*
 * Turns listen address text into a TCP endpoint to bind. The text is first split into host and
 * port, and a malformed split ends the work with an error. A numeric port with an empty host or an
 * IP literal yields an endpoint at once; every other combination waits on the resolver, and one of
 * its results is picked.
 */
#include "platform/http/server/listen_address.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <optional>

namespace platform::http {
namespace {

using asio::ip::tcp;

std::optional<uint16_t> NumericPort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first non-digit, so "80x" leaves end short of the text and is refused, as
  // is 65536.
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  std::string quoted = "address " + std::string(addr);
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return Fail(quoted + ": missing ']' in address");
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Fail(quoted + ": missing port in address");
    }
    // For "[::1]:80" close is 4, so the host is the 3 characters from 1 and the port starts at 6.
    return std::pair{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail(quoted + ": missing port in address");
  std::string_view host = addr.substr(0, colon);
  // The split is at the last colon, so "::1:80" leaves "::1" as host; an IPv6 literal needs
  // brackets.
  if (host.find(':') != std::string_view::npos)
    return Fail(quoted + ": too many colons in address");
  return std::pair{std::string(host), std::string(addr.substr(colon + 1))};
}

Awaitable<Result<ListenEndpoint>> ResolveListenAddress(std::string addr) {
  auto parts = SplitHostPort(addr);
  if (!parts) co_return Fail(parts.error());
  // No structured bindings of non-trivial types in coroutines: g++ 12 miscompiles them.
  const std::string host = parts->first;
  const std::string port_text = parts->second;
  std::optional<uint16_t> port = NumericPort(port_text);
  bool all_digits =
      !port_text.empty() && port_text.find_first_not_of("0123456789") == std::string::npos;
  // Digits without a valid port, such as "70000", stop here; otherwise they would reach the
  // resolver as a service name.
  if (all_digits && !port) co_return Fail("address " + addr + ": invalid port");

  if (port && host.empty()) {
    co_return ListenEndpoint{tcp::endpoint(asio::ip::address_v6::any(), *port), true};
  }
  if (port) {
    boost::system::error_code ec;
    asio::ip::address address = asio::ip::make_address(host, ec);
    // A parse error is not a failure: the host may be a name, which the resolver handles below.
    if (!ec) co_return ListenEndpoint{tcp::endpoint(address, *port), false};
  }

  // Every argument of the co_await below is a named object: g++ 12 mishandles temporaries
  // with destructors inside a co_await expression.
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  const auto flags = tcp::resolver::passive | tcp::resolver::address_configured;
  // Reached with an empty host when the port is not numeric, as in ":http".
  const std::string lookup_host = host.empty() ? std::string("::") : host;
  auto resolved = co_await resolver.async_resolve(lookup_host, port_text, flags,
                                                  asio::as_tuple(asio::use_awaitable));
  const boost::system::error_code ec = std::get<0>(resolved);
  if (ec) co_return Fail("lookup " + addr + ": " + ec.message());
  const tcp::resolver::results_type results = std::get<1>(std::move(resolved));
  std::optional<tcp::endpoint> chosen;
  for (const auto& entry : results) {
    // The first result stands until the first IPv4 one replaces it; later ones change nothing.
    if (!chosen || (entry.endpoint().address().is_v4() && !chosen->address().is_v4())) {
      chosen = entry.endpoint();
    }
  }
  if (!chosen) co_return Fail("lookup " + addr + ": no address");
  co_return ListenEndpoint{*chosen, host.empty()};
}

}  // namespace platform::http
