// A product's survey table: the one way to turn a product name into the name of its table.
//
// A ProductTable holds a normalised product name and its table name, "nps_" followed by that
// name. Both hold only a-z, 0-9 and '_', start with a letter or '_' after the prefix, and the table
// name fits PostgreSQL's 63-byte identifier limit. A ProductTable is made only by FromProduto or
// FromTableName, which check exactly that, so a table name that reaches SQL text through
// WithTable is safe unquoted: the rule is the type's, not every caller's.
//
// Thread safety: an immutable value; the functions keep no state.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace db {

// Why a text names no product: after normalisation it is empty, holds a character other than
// a-z, 0-9 and '_', starts with a digit, or is 60 characters or more (its table name would pass
// PostgreSQL's identifier limit and be truncated into another product's table).
struct InvalidProduto {
  static constexpr std::string_view kMessage = "produto invalido";
  std::string_view message() const { return kMessage; }
};

class ProductTable {
 public:
  // Every product table's name starts with this; nothing else in the current schema should.
  static constexpr std::string_view kPrefix = "nps_";

  // A product name as it arrives in a body or a path: trims Unicode white space, lower-cases by
  // the simple Unicode mapping (the Kelvin sign becomes k), turns '-' into '_' and checks the
  // result. " Meu-Produto " names nps_meu_produto.
  static std::expected<ProductTable, InvalidProduto> FromProduto(std::string_view raw);

  // A table name as listed by the database: the table when `name` is exactly what FromProduto
  // makes of some product name ("nps_loja"), nullopt otherwise ("nps_Loja", "nps_", "loja").
  static std::optional<ProductTable> FromTableName(std::string_view name);

  // The normalised product name ("meu_produto").
  const std::string& produto() const { return produto_; }
  // The table's name ("nps_meu_produto").
  const std::string& name() const { return name_; }

  friend bool operator==(const ProductTable&, const ProductTable&) = default;

 private:
  explicit ProductTable(std::string produto);

  std::string produto_;
  std::string name_;
};

// `statement` with every "{table}" replaced by the table's name; nothing else in it changes.
// The only place a table name is put into SQL text.
std::string WithTable(std::string_view statement, const ProductTable& table);

}  // namespace db
