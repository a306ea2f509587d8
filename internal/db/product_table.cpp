#include "internal/db/product_table.h"

#include <re2/re2.h>

#include "platform/text/unicode.h"

namespace db {
namespace {

// PostgreSQL keeps at most this many bytes of an identifier (NAMEDATALEN - 1).
constexpr size_t kMaxIdentifierBytes = 63;

// RE2 compiles it once, on first use; read-only and thread-safe after.
bool isProdutoName(std::string_view name) {
  static const re2::RE2 produtoRe("^[a-z_][a-z0-9_]*$");
  return re2::RE2::FullMatch(name, produtoRe) &&
         ProductTable::kPrefix.size() + name.size() <= kMaxIdentifierBytes;
}

}  // namespace

ProductTable::ProductTable(std::string produto)
    : produto_(std::move(produto)), name_(std::string(kPrefix) + produto_) {}

std::expected<ProductTable, InvalidProduto> ProductTable::FromProduto(std::string_view raw) {
  std::string name = platform::text::ToLowerSimple(platform::text::TrimSpace(raw));
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  if (!isProdutoName(name)) return std::unexpected(InvalidProduto{});
  return ProductTable(std::move(name));
}

std::optional<ProductTable> ProductTable::FromTableName(std::string_view name) {
  if (!name.starts_with(kPrefix)) return std::nullopt;
  std::string_view produto = name.substr(kPrefix.size());
  // Exactly a normalised name: normalising it again must change nothing.
  if (!isProdutoName(produto)) return std::nullopt;
  return ProductTable(std::string(produto));
}

std::string WithTable(std::string_view statement, const ProductTable& table) {
  constexpr std::string_view kPlaceholder = "{table}";
  std::string out;
  out.reserve(statement.size() + 2 * table.name().size());
  for (size_t at = 0;;) {
    size_t next = statement.find(kPlaceholder, at);
    out.append(statement.substr(at, next - at));
    if (next == std::string_view::npos) break;
    out.append(table.name());
    at = next + kPlaceholder.size();
  }
  return out;
}

}  // namespace db
