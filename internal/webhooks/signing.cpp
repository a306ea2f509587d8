/*
 * Turns a configured secret into key bytes and signs messages with them. DecodeSegredo comes
 * first, since Assinatura takes its key as raw bytes and decodes nothing. AssinaturaHeader signs
 * the same id, timestamp and body once per key, so a receiver that holds any one of the keys finds
 * a signature it can check.
 */
#include "internal/webhooks/signing.h"

#include <openssl/evp.h>

#include "platform/crypto/hmac.h"

namespace webhooks {
namespace {

constexpr std::string_view kPrefix = "whsec_";

std::string Base64(const unsigned char* data, size_t size) {
  // Four characters per started group of 3 bytes: a 32-byte MAC takes 44. EVP_EncodeBlock also
  // writes a NUL, which falls on the string's own terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

platform::Result<std::string> DecodeSegredo(std::string_view segredo) {
  const char* form = "not in the whsec_<base64> form";
  if (!segredo.starts_with(kPrefix)) return platform::Fail(form);
  std::string_view b64 = segredo.substr(kPrefix.size());
  if (b64.empty() || b64.size() % 4 != 0) return platform::Fail(form);
  size_t padding = 0;
  if (b64.ends_with("==")) {
    padding = 2;
  } else if (b64.ends_with('=')) {
    padding = 1;
  }
  // EVP_DecodeBlock would skip white space at the ends, so the alphabet is checked here; an '='
  // before the padding fails too.
  for (char c : b64.substr(0, b64.size() - padding)) {
    if (!IsBase64Char(c)) return platform::Fail(form);
  }
  std::string key(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(key.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0 || static_cast<size_t>(n) < padding) return platform::Fail(form);
  // EVP_DecodeBlock counts padding as zero bytes: 8 characters ending in "==" report 6 bytes, of
  // which 4 are real.
  key.resize(static_cast<size_t>(n) - padding);
  if (key.empty()) return platform::Fail(form);
  return key;
}

std::string Assinatura(std::string_view key, std::string_view id, int64_t timestamp,
                       std::string_view body) {
  std::string content;
  std::string ts = std::to_string(timestamp);
  content.reserve(id.size() + ts.size() + body.size() + 2);
  content.append(id).append(".").append(ts).append(".").append(body);
  std::string mac = platform::crypto::HmacSha256(key, content);
  return "v1," + Base64(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
}

std::string AssinaturaHeader(std::span<const std::string> keys, std::string_view id,
                             int64_t timestamp, std::string_view body) {
  std::string out;
  for (const auto& key : keys) {
    if (!out.empty()) out += ' ';
    out += Assinatura(key, id, timestamp, body);
  }
  return out;
}

}  // namespace webhooks
