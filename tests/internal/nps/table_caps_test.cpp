#include "internal/nps/table_caps.h"

#include <gtest/gtest.h>

namespace nps {
namespace {

using namespace std::chrono_literals;
using Verdict = TableCaps::Verdict;

// The table of a name the tests know to be valid.
db::ProductTable T(const std::string& name) { return *db::ProductTable::FromTableName(name); }

class TableCapsTest : public ::testing::Test {
 protected:
  TableCaps::Options Options(uint64_t max_tables, size_t per_minute) {
    return {max_tables, per_minute, [this] { return now_; }};
  }
  static TableCensus Missing(uint64_t tables) { return {false, tables}; }
  TableCaps::Clock::time_point now_{};
};

TEST_F(TableCapsTest, TheMinuteAdmitsSoManyNewTablesThenRefusesUntilItPasses) {
  TableCaps caps(Options(1000, 60));
  for (int i = 0; i < 60; ++i) {
    Verdict v = caps.Admit(Missing(0));
    ASSERT_EQ(v, Verdict::kCreate) << i;
    caps.Settle(T("nps_t" + std::to_string(i)), v, true);
    now_ += 500ms;
  }
  EXPECT_EQ(caps.Admit(Missing(0)), Verdict::kRefusedRate);
  // Existing tables are served however many new ones were made.
  EXPECT_EQ(caps.Admit({true, 60}), Verdict::kExisting);
  // A minute after the first admission, one slot is free again, and only one.
  now_ = TableCaps::Clock::time_point{} + 60s;
  EXPECT_EQ(caps.Admit(Missing(0)), Verdict::kCreate);
  EXPECT_EQ(caps.Admit(Missing(0)), Verdict::kRefusedRate);
}

TEST_F(TableCapsTest, AFullDatabaseRefusesNewTablesCountingThoseInFlight) {
  TableCaps caps(Options(3, 60));
  EXPECT_EQ(caps.Admit(Missing(3)), Verdict::kRefusedFull);
  EXPECT_EQ(caps.Admit(Missing(5)), Verdict::kRefusedFull);
  EXPECT_EQ(caps.Admit({true, 5}), Verdict::kExisting);
  // Two creations at once against a census of one table: the first fills the third place.
  Verdict first = caps.Admit(Missing(1));
  EXPECT_EQ(first, Verdict::kCreate);
  Verdict second = caps.Admit(Missing(1));
  EXPECT_EQ(second, Verdict::kCreate);
  EXPECT_EQ(caps.Admit(Missing(1)), Verdict::kRefusedFull);
  // A failed creation gives its place back.
  caps.Settle(T("nps_a"), first, false);
  EXPECT_EQ(caps.Admit(Missing(1)), Verdict::kCreate);
}

TEST_F(TableCapsTest, KnownTablesAreThoseServedSuccessfully) {
  TableCaps caps(Options(10, 60));
  EXPECT_FALSE(caps.Known(T("nps_a")));
  caps.Settle(T("nps_a"), caps.Admit(Missing(0)), true);
  caps.Settle(T("nps_b"), caps.Admit({true, 2}), true);
  caps.Settle(T("nps_c"), caps.Admit(Missing(2)), false);
  caps.Settle(T("nps_d"), Verdict::kRefusedRate, true);
  EXPECT_TRUE(caps.Known(T("nps_a")));
  EXPECT_TRUE(caps.Known(T("nps_b")));
  EXPECT_FALSE(caps.Known(T("nps_c")));
  EXPECT_FALSE(caps.Known(T("nps_d")));
}

}  // namespace
}  // namespace nps
