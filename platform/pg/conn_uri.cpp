/*
 * Takes a connection URI apart from the outside in: query, user info, path, then the host list.
 * Pieces are split before they are percent-decoded, so an escaped delimiter stays part of its
 * value. Query parameters are stored last and therefore replace what the authority or path set.
 */
#include "platform/pg/conn_uri.h"

#include <algorithm>
#include <string>

namespace platform::pg {
namespace {

// The hosts of the authority, each "host", "host:port" or "[v6]:port", as comma lists of hosts
// and ports (a port left out is an empty item).
Syntax ParseHostList(std::string_view list, Settings& out) {
  std::string hosts, ports;
  bool any_port = false;
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    std::string_view item =
        list.substr(start, comma == std::string_view::npos ? list.npos : comma - start);
    std::string_view host = item, port;
    if (item.starts_with('[')) {
      size_t close = item.find(']');
      if (close == std::string_view::npos) {
        return std::unexpected("missing \"]\" in IPv6 host address");
      }
      // For "[::1]:80" this gives host "::1" and after ":80", so the colons of the address are
      // never searched for a port.
      host = item.substr(1, close - 1);
      std::string_view after = item.substr(close + 1);
      if (!after.empty() && after[0] != ':') {
        return std::unexpected("unexpected text after IPv6 host address");
      }
      if (!after.empty()) port = after.substr(1);
    } else if (size_t colon = item.find(':'); colon != std::string_view::npos) {
      host = item.substr(0, colon);
      port = item.substr(colon + 1);
    }
    auto decoded = PercentDecodeSetting(host);
    if (!decoded) return std::unexpected(decoded.error());
    // Both lists grow together so that positions match: "a:1,b" gives hosts "a,b" and ports "1,".
    // Testing start rather than hosts keeps the comma after an empty first host.
    if (start > 0) {
      hosts += ',';
      ports += ',';
    }
    hosts += *decoded;
    ports += port;
    any_port = any_port || !port.empty();
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // A list of nothing but commas names no host, so "host" stays unset and a default can still
  // apply. A partly empty list such as "a," is kept.
  if (!hosts.empty() && hosts != std::string(std::count(hosts.begin(), hosts.end(), ','), ',')) {
    out.Set("host", hosts);
  }
  if (any_port) out.Set("port", ports);
  return {};
}

}  // namespace

bool IsUri(std::string_view s) {
  return s.starts_with("postgres://") || s.starts_with("postgresql://");
}

size_t UserInfoEnd(std::string_view after_scheme) {
  // The last '@' ends the user info, so "u:p@ss@h" yields 6 and the password keeps its '@'. Any
  // '@' after the '?' is ignored.
  return after_scheme.substr(0, after_scheme.find('?')).rfind('@');
}

// Requires IsUri(s), since the "://" is assumed to be found.
Syntax ParseUri(std::string_view s, Settings& out) {
  std::string_view rest = s.substr(s.find("://") + 3);
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (size_t at = UserInfoEnd(rest); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // The first colon separates the password, which may contain more: "u:a:b" gives "a:b". Without
    // a colon, npos makes the whole text the user.
    size_t colon = userinfo.find(':');
    auto user = PercentDecodeSetting(userinfo.substr(0, colon));
    if (!user) return std::unexpected(user.error());
    if (!user->empty()) out.Set("user", *user);
    if (colon != std::string_view::npos) {
      auto password = PercentDecodeSetting(userinfo.substr(colon + 1));
      if (!password) return std::unexpected(password.error());
      out.Set("password", *password);
    }
  }
  std::string_view path;
  // Searched only after the user info is removed, so a '/' in the password does not start the
  // path.
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  if (auto st = ParseHostList(rest, out); !st) return st;
  if (!path.empty()) {
    auto db = PercentDecodeSetting(path);
    if (!db) return std::unexpected(db.error());
    out.Set("dbname", *db);
  }
  size_t start = 0;
  while (start < query.size()) {
    size_t amp = query.find('&', start);
    std::string_view pair =
        query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
    // Advanced before the checks so that skipping an empty pair, as in "a=1&&b=2", still moves on.
    start = amp == std::string_view::npos ? query.size() : amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected("missing \"=\" in URI query parameter");
    }
    auto key = PercentDecodeSetting(pair.substr(0, eq));
    if (!key) return std::unexpected(key.error());
    auto value = PercentDecodeSetting(pair.substr(eq + 1));
    if (!value) return std::unexpected(value.error());
    out.Set(*key, *value);
  }
  return {};
}

}  // namespace platform::pg
