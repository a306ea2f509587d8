/*
 * Parses the operator's product list into a set of normalised names and tests requested names
 * against it.
 */
#include "internal/nps/produtos.h"

#include "internal/db/schema.h"

namespace nps {

platform::Result<ProdutoAllowList> ProdutoAllowList::Parse(std::string_view list) {
  ProdutoAllowList allowed;
  if (list.empty()) return allowed;
  while (true) {
    size_t comma = list.find(',');
    // For "loja,app", comma is 4, the entry is "loja" and five characters are dropped, leaving
    // "app". Without a comma, substr takes the rest. "loja," leaves an empty last entry, which is
    // refused.
    std::string_view entry = list.substr(0, comma);
    auto name = db::NormalizeProduto(entry);
    if (!name) {
      return platform::Fail("\"" + std::string(entry) + "\" is not a valid product name");
    }
    allowed.names_.insert(std::move(*name));
    if (comma == std::string_view::npos) return allowed;
    list.remove_prefix(comma + 1);
  }
}

bool ProdutoAllowList::Allows(std::string_view produto) const {
  if (names_.empty()) return true;
  auto name = db::NormalizeProduto(produto);
  return name && names_.contains(*name);
}

}  // namespace nps
