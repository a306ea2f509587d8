/*
 * Turns a comma-separated list into the set of product names that may be served, and answers
 * whether a product is in it.
 */
#include "internal/nps/produtos.h"

namespace nps {

platform::Result<ProdutoAllowList> ProdutoAllowList::Parse(std::string_view list) {
  ProdutoAllowList allowed;
  if (list.empty()) return allowed;
  while (true) {
    size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    auto table = db::ProductTable::FromProduto(entry);
    if (!table) {
      return platform::Fail("\"" + std::string(entry) + "\" is not a valid product name");
    }
    allowed.names_.insert(table->produto());
    // Reached only after the last entry was checked, so "loja," still has its empty second entry
    // tested and fails.
    if (comma == std::string_view::npos) return allowed;
    list.remove_prefix(comma + 1);
  }
}

bool ProdutoAllowList::Allows(const db::ProductTable& table) const {
  return names_.empty() || names_.contains(table.produto());
}

}  // namespace nps
