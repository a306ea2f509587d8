/*
 * Hashes, authenticates, encodes and compares byte strings. The two digest functions return raw
 * bytes as a string, which LowerHex can turn into text and ConstantTimeEqual can check against an
 * expected value.
 */
#include "platform/crypto/hmac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/text/ascii.h"

namespace platform::crypto {

std::string Sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string HmacSha256(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // OpenSSL refuses a null key pointer even with length 0; any valid pointer will do then.
  static const unsigned char kEmpty = 0;
  const void* key_bytes = key.empty() ? &kEmpty : static_cast<const void*>(key.data());
  HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &len);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string LowerHex(std::string_view bytes) {
  std::string out(2 * bytes.size(), '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Plain char may be signed, so without the cast a byte such as 0xAF could shift to a negative
    // index. Here it gives 10 and 15, written as "af".
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = text::kLowerHexDigits[b >> 4];
    out[2 * i + 1] = text::kLowerHexDigits[b & 0xF];
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so unequal lengths must be turned away
  // first.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace platform::crypto
