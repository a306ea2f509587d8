/*
 * Builds the per-user grant key and reduces it to a number usable as a database lock id.
 */
#include "internal/nps/grant_key.h"

#include <openssl/evp.h>

namespace nps {

std::string GrantKey(const db::ProductTable& table, std::string_view inquilino,
                     std::string_view usuario) {
  std::string key;
  key.reserve(table.name().size() + inquilino.size() + usuario.size() + 2);
  key.append(table.name()).push_back('\0');
  key.append(inquilino).push_back('\0');
  key.append(usuario);
  return key;
}

int64_t GrantLockId(std::string_view grant_key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(grant_key.data(), grant_key.size(), digest, &len, EVP_sha256(), nullptr);
  uint64_t id = 0;
  // Shifting from the first byte down makes the result independent of the host's byte order; a
  // digest starting with 0x80 or above gives a negative id.
  for (int i = 0; i < 8; ++i) id = (id << 8) | digest[i];
  return static_cast<int64_t>(id);
}

}  // namespace nps
