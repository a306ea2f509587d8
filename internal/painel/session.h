// Dashboard sessions: a signed cookie that names the key it was opened with and when it ends.
//
// The value is "<key's SessionID>.<expiry, Unix seconds>.<HMAC-SHA256, hex>", signed with the
// server's secret (PAINEL_SEGREDO, or random bytes drawn at start-up). Nothing else is kept: a
// session is valid while its signature checks, its expiry is ahead, and the key it names is
// still in the keys file, so revoking a key ends its sessions and instances that share the
// secret accept each other's cookies. Signing out clears the cookie in the browser; a copy taken
// before stays valid until it expires or the key is revoked (stateless by choice).
//
// Thread safety: immutable after construction.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace painel {

inline constexpr auto kSessionLifetime = std::chrono::hours(12);

// Over TLS (or behind a proxy that says the client used https) the cookie is "__Host-painel",
// which browsers accept only with Secure and Path=/; otherwise "painel_sessao" on Path=/painel.
enum class Transport { kPlain, kSecure };

class SessionCodec {
 public:
  // REQUIRES: a secret of at least 32 bytes.
  explicit SessionCodec(std::string secret) : secret_(std::move(secret)) {}

  std::string Issue(std::string_view key_session_id,
                    std::chrono::system_clock::time_point now) const;
  // The SessionID of a valid, unexpired value; nullopt for anything else.
  std::optional<std::string> Verify(std::string_view value,
                                    std::chrono::system_clock::time_point now) const;

 private:
  std::string Sign(std::string_view payload) const;
  std::string secret_;
};

std::string_view SessionCookieName(Transport transport);
// The Set-Cookie value that opens a session, and the one that ends it.
std::string SessionCookie(Transport transport, std::string_view value);
std::string ClearedSessionCookie(Transport transport);

// The value of cookie `name` in a Cookie header, or nullopt.
std::optional<std::string_view> CookieValue(std::string_view header, std::string_view name);

}  // namespace painel
