// Access keys of the results dashboard and the file that lists them.
//
// A key is a random secret shown once to whoever creates it; the file keeps only its SHA-256, a
// name, and the products the key may see. A high-entropy token needs no slow password hash: the
// digest cannot be turned back into the key, and it is compared in constant time.
//
// The file, one key per line (blank lines and lines starting with '#' are ignored):
//
//   <sha256 of the key, 64 lower-case hex digits> <name> <produto>[,<produto>...] | *
//
// Fields are separated by spaces or tabs. A name is 1 to 64 of A-Z a-z 0-9 . _ @ -, unique in
// the file; products are normalised like product names (Meu-App -> meu_app); "*" means every
// product.
//
// Thread safety: a KeySet is immutable once parsed; the functions are pure (NewKey reads the
// system's random source).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace painel {

using Digest = std::array<uint8_t, 32>;

struct AccessKey {
  Digest Hash{};
  std::string Nome;
  bool Todos = false;                 // every product
  std::vector<std::string> Produtos;  // normalised, when not Todos

  // Whether the key may see `produto` (a normalised name).
  bool Allows(std::string_view produto) const;
  // What sessions carry to name the key: the first 16 bytes of its digest, in hex. Not a
  // secret (the digest is not one either), and it changes when a name is given a new key, so a
  // session never outlives the key it was opened with.
  std::string SessionID() const;
};

class KeySet {
 public:
  // Fails with "line N: <what is wrong>" at the first bad line.
  static platform::Result<KeySet> Parse(std::string_view text);

  // The key whose digest is the SHA-256 of `presented`, or nullptr. Every entry is compared,
  // each in constant time, so the time taken says nothing about which bytes matched.
  const AccessKey* Find(std::string_view presented) const;
  // The key with this SessionID(), or nullptr.
  const AccessKey* FindBySessionID(std::string_view id) const;
  const AccessKey* FindByName(std::string_view nome) const;

  const std::vector<AccessKey>& keys() const { return keys_; }

 private:
  std::vector<AccessKey> keys_;
};

// A new key: "npsk_" and 256 random bits in unpadded base64url (48 characters in all).
platform::Result<std::string> NewKey();

Digest Sha256(std::string_view text);
std::string HexOf(std::span<const uint8_t> bytes);

// The file's line for a key (with its line feed). REQUIRES: a valid name, and either todos or
// normalised products.
std::string FormatKeyLine(const AccessKey& key);

// Whether `nome` may name a key.
bool ValidKeyName(std::string_view nome);

}  // namespace painel
