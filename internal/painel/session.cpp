/*
 * Signs and checks the session value, and builds or parses the cookie text that carries it. Issue
 * and Verify both go through Sign, so they must agree on the payload bytes, and Verify reads the
 * expiry only once the MAC matches. The Set-Cookie builders share one choice of name and
 * attributes per Transport.
 */
#include "internal/painel/session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>

#include "internal/painel/keys.h"

namespace painel {
namespace {

// Part of the signed message but not of the cookie, so changing it makes every value issued before
// fail Verify.
constexpr std::string_view kSignedPrefix = "painel-sessao-v1|";

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Shared by setting and clearing, since a browser replaces a cookie only when its name and path
// match.
std::string Attributes(Transport transport) {
  std::string attributes = "; HttpOnly; SameSite=Strict";
  attributes += transport == Transport::kSecure ? "; Secure; Path=/" : "; Path=/painel";
  return attributes;
}

}  // namespace

std::string SessionCodec::Sign(std::string_view payload) const {
  std::string message = std::string(kSignedPrefix) + std::string(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
  return HexOf(std::span<const uint8_t>(mac, len));
}

std::string SessionCodec::Issue(std::string_view key_session_id,
                                std::chrono::system_clock::time_point now) const {
  std::string payload =
      std::string(key_session_id) + "." + std::to_string(UnixSeconds(now + kSessionLifetime));
  return payload + "." + Sign(payload);
}

std::optional<std::string> SessionCodec::Verify(std::string_view value,
                                                std::chrono::system_clock::time_point now) const {
  // The hex MAC holds no dot, so the last one ends the payload.
  size_t last_dot = value.rfind('.');
  if (last_dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = value.substr(0, last_dot);
  std::string_view mac = value.substr(last_dot + 1);
  const std::string expected = Sign(payload);
  // Sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both sides;
  // its time does not depend on where they differ.
  if (mac.size() != expected.size() ||
      CRYPTO_memcmp(mac.data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  size_t dot = payload.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view expiry = payload.substr(dot + 1);
  int64_t expires = 0;
  auto [end, error] = std::from_chars(expiry.data(), expiry.data() + expiry.size(), expires);
  // from_chars stops at the first non-digit, so "170x" parses as 170 and only the end check
  // refuses it.
  if (error != std::errc() || end != expiry.data() + expiry.size()) return std::nullopt;
  if (expires <= UnixSeconds(now)) return std::nullopt;
  return std::string(payload.substr(0, dot));
}

std::string_view SessionCookieName(Transport transport) {
  return transport == Transport::kSecure ? "__Host-painel" : "painel_sessao";
}

std::string SessionCookie(Transport transport, std::string_view value) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kSessionLifetime).count();
  return std::string(SessionCookieName(transport)) + "=" + std::string(value) +
         "; Max-Age=" + std::to_string(seconds) + Attributes(transport);
}

std::string ClearedSessionCookie(Transport transport) {
  return std::string(SessionCookieName(transport)) + "=; Max-Age=0" + Attributes(transport);
}

// The result is a view into `header`, which must outlive it. The first match wins, and the value
// keeps later '=' signs: looking for b in "a=1; b=2=3" gives "2=3".
std::optional<std::string_view> CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view pair = header.substr(0, semi);
    header.remove_prefix(semi == std::string_view::npos ? header.size() : semi + 1);
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
  }
  return std::nullopt;
}

}  // namespace painel
