/*
 * Turns URL text into the parts needed to connect and to write a request, and builds the Host
 * value back from them. ParseUrl refuses spaces and control bytes first, then cuts the text from
 * the left: scheme, fragment, authority, target. The authority is split by one of two branches,
 * bracketed or plain, and both feed the same host and port checks. The first failure returns at
 * once, so a caller gets either a complete Url or an error.
 */
#include "platform/http/client/url.h"

#include <charconv>

#include "platform/net/ip.h"
#include "platform/text/ascii.h"

namespace platform::http::client {
namespace {

// The loop variable is unsigned so that bytes from 0x80 up compare as large values and pass; as
// negative chars they would count as controls.
bool HasSpaceOrControl(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = text::AsciiToLower(c);
  return out;
}

// Accepts lower case only, so the host must go through Lower first.
bool IsHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// The port text after ':'; empty means the default.
Result<uint16_t> ParsePort(std::string_view text, uint16_t fallback) {
  if (text.empty()) return fallback;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so the end check is what refuses "80x". The range
  // check comes before the narrowing cast, which would turn 65537 into 1.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return Fail("invalid port \"" + std::string(text) + "\"");
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

std::string Url::HostHeader() const {
  // Only an IPv6 host can contain a colon here, since ParseUrl refuses one in names.
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (tls ? 443 : 80)) out += ":" + std::to_string(port);
  return out;
}

Result<Url> ParseUrl(std::string_view text) {
  if (HasSpaceOrControl(text)) return Fail("URL holds white space or control characters");
  Url url;
  size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return Fail("not an absolute http or https URL");
  std::string scheme = Lower(text.substr(0, scheme_end));
  if (scheme == "https") {
    url.tls = true;
  } else if (scheme != "http") {
    return Fail("scheme \"" + scheme + "\" is not http or https");
  }
  std::string_view rest = text.substr(scheme_end + 3);
  // Cut before the authority is looked for, so a "/" or "@" inside the fragment has no effect.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view target =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return Fail("URL holds user information");

  std::string_view host;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail("unclosed [ in host");
    // For "[::1]:8080", close is 4: the host is the 3 characters "::1" and after is ":8080".
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return Fail("malformed host");
    if (!after.empty()) port_text = after.substr(1);
    auto ip = net::ParseIP(host);
    if (!ip || host.find(':') == std::string_view::npos) return Fail("malformed IPv6 host");
    url.ip_literal = true;
  } else {
    size_t colon = authority.rfind(':');
    // Without a colon, npos makes this the whole authority. An unbracketed "::1" splits into ":"
    // and "1", and the character check below refuses that host.
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return Fail("empty port");
    }
  }
  if (host.empty()) return Fail("empty host");
  url.host = Lower(host);
  if (!url.ip_literal) {
    for (char c : url.host) {
      if (!IsHostNameChar(c)) return Fail("malformed host \"" + url.host + "\"");
    }
    url.ip_literal = net::ParseIP(url.host).has_value();
  }
  auto port = ParsePort(port_text, url.tls ? 443 : 80);
  if (!port) return std::unexpected(port.error());
  url.port = *port;
  url.target = target.empty() ? "/" : std::string(target);
  if (url.target.front() == '?') url.target.insert(0, "/");
  return url;
}

}  // namespace platform::http::client
