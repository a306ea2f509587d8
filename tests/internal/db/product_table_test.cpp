/*
 * Checks that product names and table names map one to one. FromProduto turns free text into an
 * ASCII identifier and puts "nps_" before it, FromTableName takes back just the names that step
 * can make, and WithTable writes the resulting name into SQL text. Tables of cases drive the first
 * two, with an empty optional standing for a refusal.
 */
#include "internal/db/product_table.h"

#include <gtest/gtest.h>

#include <string>

namespace db {
namespace {

TEST(ProductTableTest, FromProdutoNormalisesOrRefuses) {
  struct Case {
    std::string input;
    std::optional<std::string> produto;  // nullopt: "produto invalido"
  };
  // Trimming and lower-casing follow Unicode and come before the ASCII check, so U+0130 passes
  // only because it becomes a plain "i" with no combining dot. Some literals are split because a
  // \x escape swallows every hex digit after it, such as the "e" of "elvin". The explicit length 3
  // keeps the NUL inside the string; without it the input would be a valid "a". At the limit, 4
  // bytes of prefix plus 59 make 63.
  const Case cases[] = {
      {" Meu-Produto ", "meu_produto"},
      {"\xE2\x84\xAA"
       "elvin",
       "kelvin"},                                // U+212A KELVIN SIGN
      {"\xC4\xB0stanbul", "istanbul"},           // U+0130 capital I with dot above
      {"\xC2\xA0\xE3\x80\x80nbsp\t\n", "nbsp"},  // no-break and ideographic spaces
      {"A-B-C", "a_b_c"},
      {"_x", "_x"},
      {"a1", "a1"},
      {"2fa", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"a b", std::nullopt},
      {"a.b", std::nullopt},
      {"caf\xC3\xA9", std::nullopt},  // é
      {"\xC3\x89"
       "COLE",
       std::nullopt},                  // É lower-cases to é, still not ASCII
      {"\xEF\xBC\xA1", std::nullopt},  // fullwidth A
      {std::string("a\0b", 3), std::nullopt},
      {std::string(59, 'a'), std::string(59, 'a')},
      {std::string(60, 'a'), std::nullopt},  // its table name would pass 63 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = ProductTable::FromProduto(c.input);
    if (!c.produto) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "produto invalido");
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->produto(), *c.produto);
    EXPECT_EQ(got->name(), "nps_" + *c.produto);
  }
}

TEST(ProductTableTest, FromTableNameTakesExactlyTheNamesFromProdutoMakes) {
  struct Case {
    std::string name;
    std::optional<std::string> produto;  // nullopt: no product has this table
  };
  const Case cases[] = {
      {"nps_loja", "loja"},
      {"nps__x", "_x"},
      {"nps_" + std::string(59, 'a'), std::string(59, 'a')},
      {"nps_" + std::string(60, 'a'), std::nullopt},
      {"nps_", std::nullopt},
      {"nps_Loja", std::nullopt},  // FromProduto would lower-case it
      {"nps_a-b", std::nullopt},   // ... or turn the '-' into '_'
      {"nps_ loja", std::nullopt},
      {"nps_2fa", std::nullopt},
      {"loja", std::nullopt},
      {"NPS_loja", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ProductTable::FromTableName(c.name);
    // An assertion, because the lines below dereference c.produto whenever got holds a value.
    ASSERT_EQ(got.has_value(), c.produto.has_value());
    if (!got) continue;
    EXPECT_EQ(got->produto(), *c.produto);
    EXPECT_EQ(got->name(), c.name);
    // Closes the round trip: both factories must give equal objects for the same product.
    EXPECT_EQ(*got, *ProductTable::FromProduto(*c.produto));
  }
}

TEST(ProductTableTest, WithTableReplacesEveryPlaceholderAndNothingElse) {
  auto table = *ProductTable::FromProduto("x");
  // Only the exact text {table} is a placeholder, so a JSON '{}', a near miss such as {tab} and a
  // %s pass through untouched.
  EXPECT_EQ(WithTable("SELECT '{}' FROM {table} a JOIN {table} b ON {tab} %s", table),
            "SELECT '{}' FROM nps_x a JOIN nps_x b ON {tab} %s");
  EXPECT_EQ(WithTable("SELECT 1", table), "SELECT 1");
}

}  // namespace
}  // namespace db
