/*
 * Checks that WithTable fills in both {table} marks and leaves '{}' and {tab} as they are.
 */
#include "internal/reports/product_tables.h"

#include <gtest/gtest.h>

namespace reports {
namespace {

TEST(WithTable, ReplacesEveryPlaceholderAndNothingElse) {
  EXPECT_EQ(WithTable("SELECT '{}' FROM {table} a JOIN {table} b ON {tab}", "nps_x"),
            "SELECT '{}' FROM nps_x a JOIN nps_x b ON {tab}");
}

}  // namespace
}  // namespace reports
