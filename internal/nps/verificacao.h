// Identity verification: for the products an operator lists, an open request must prove that
// the host product's back end vouches for the user it names.
//
// The host's back end holds a secret per product and computes, for each user it shows the
// survey to, usuarioHash(secret, inquilino_codigo, usuario_codigo): the lower-case hexadecimal
// HMAC-SHA256, under the secret, of the tenant code, one NUL byte and the user code. The codes
// are those the service stores (leading and trailing white space removed); NUL cannot occur in
// either, so no two pairs give the same message. The browser carries the hash in the request's
// "usuario_hash" member; without the secret nobody can make one for another user.
//
// The file (NPS_VERIFICACAO) holds one line per product: its name and one or two secrets,
// separated by spaces or tabs. Two secrets are for a rotation: a hash under either is accepted,
// so the hosts can move to the new secret before the old one is removed. Blank lines and lines
// whose first non-blank character is '#' are ignored. A secret is the text as written (its bytes
// are the key, nothing is decoded), at least kMinSecretBytes bytes, without white space.
//
//   # produto  segredo                             segredo anterior (optional)
//   loja       9c1d6e0f4a8b...64 hex digits...     51ab07e2c3d4...
//
// Thread safety: immutable once built; shared read-only by every request task.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/error.h"

namespace nps {

// The hash a host's back end sends for one user: 64 lower-case hexadecimal digits.
std::string usuarioHash(std::string_view secret, std::string_view inquilino,
                        std::string_view usuario);

class Verificacao {
 public:
  static constexpr size_t kMinSecretBytes = 32;
  static constexpr size_t kMaxSecretsPerProduct = 2;

  // Verifies no product.
  Verificacao() = default;

  // From the file's text. Fails, naming the first bad line as "line N: " and the reason: a line
  // with no secret or more than two, a product name that does not normalise
  // (db::ProductTable::FromProduto), a product listed twice, a secret shorter than kMinSecretBytes.
  static platform::Result<Verificacao> Parse(std::string_view text);

  // Reads the file at `path` and parses it; errors start with the path ("<path>: line 3: ...",
  // or "<path>: " and the reason it could not be read).
  static platform::Result<Verificacao> Load(const std::string& path);

  // Whether the normalised product `produto` must carry a hash.
  bool Requires(std::string_view produto) const;

  // Whether an open request for the normalised product `produto` and the normalised codes may
  // go on: always for a product that is not listed; for a listed one, only when `hash` is the
  // usuarioHash of the codes under one of its secrets (hexadecimal digits in either case),
  // compared in constant time.
  bool Accepts(std::string_view produto, std::string_view inquilino, std::string_view usuario,
               std::string_view hash) const;

  // How many products are listed.
  size_t size() const { return secrets_.size(); }

 private:
  std::unordered_map<std::string, std::vector<std::string>> secrets_;  // by normalised product
};

}  // namespace nps
