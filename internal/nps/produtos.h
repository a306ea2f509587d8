// Which products the service serves: every product (the default), or only those of a list set
// by the operator, so that an anonymous client cannot make the service create tables at will.
//
// Thread safety: immutable once built; shared read-only by every request task.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "internal/db/product_table.h"
#include "platform/base/error.h"

namespace nps {

class ProdutoAllowList {
 public:
  // Allows every product.
  ProdutoAllowList() = default;

  // From a comma-separated list of product names, each normalised by db::ProductTable
  // (so " Loja " and "LOJA" both name nps_loja). Fails, naming the first entry that does not
  // normalise to a valid name (an empty entry included), with `"<entry>" is not a valid product
  // name`. An empty list allows every product.
  static platform::Result<ProdutoAllowList> Parse(std::string_view list);

  // Whether the product of `table` may be served.
  bool Allows(const db::ProductTable& table) const;

  // Whether a list is in force.
  bool restricted() const { return !names_.empty(); }

 private:
  std::unordered_set<std::string> names_;  // normalised; empty allows every product
};

}  // namespace nps
