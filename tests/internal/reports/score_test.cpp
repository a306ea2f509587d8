/*
 * Checks the arithmetic behind the score and the text its results are written in. The tests are
 * mostly tables of cases run in a loop, with SCOPED_TRACE naming the row that failed. An empty
 * sample has to come back as nullopt, apart from a real zero. Interval bounds and percentages
 * travel as whole tenths, so they compare exactly. The last tests cover escaping for CSV and HTML.
 */
#include "internal/reports/score.h"

#include <gtest/gtest.h>

#include "internal/reports/csv.h"
#include "platform/text/html.h"

namespace reports {
namespace {

TEST(Nps, RoundsHalvesAwayFromZero) {
  struct Case {
    Counts counts;
    std::optional<int64_t> nps;
  };
  // The score is 100 * (promotores - detratores) / total: {3, 3, 2} gives 100 / 8 = 12.5, hence
  // 13, and the mirrored counts give -13.
  const Case cases[] = {
      {{0, 0, 0}, std::nullopt},  // no answer is no score, not zero
      {{1, 0, 0}, 100},
      {{0, 0, 1}, -100},
      {{0, 5, 0}, 0},
      {{3, 3, 2}, 13},   // 12.5
      {{2, 3, 3}, -13},  // -12.5
      {{1, 1, 1}, 0},
      {{2, 1, 0}, 67},  // 66.67
      {{1, 2, 0}, 33},  // 33.33
      {{0, 2, 1}, -33},
      {{1, 197, 2}, -1},  // -0.5
      {{2, 196, 2}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.counts.promotores << "/" << c.counts.neutros << "/" << c.counts.detratores);
    EXPECT_EQ(Nps(c.counts), c.nps);
  }
}

TEST(NpsInterval, NormalApproximationOfTheDifference) {
  struct Case {
    Counts counts;
    std::optional<std::pair<int64_t, int64_t>> tenths;
  };
  // The interval is centred on the unrounded score: {3, 3, 2} gives 12.5 +- 54.1, so -41.6 to
  // 66.6, and not a range around 13. For {1, 0, 1} the margin would be about 138.6, which the
  // clamp cuts to 100.
  const Case cases[] = {
      {{0, 0, 0}, std::nullopt},
      {{50, 30, 20}, std::pair<int64_t, int64_t>{147, 453}},  // 30 +- 15.3
      {{3, 3, 2}, std::pair<int64_t, int64_t>{-416, 666}},
      {{1, 0, 0}, std::pair<int64_t, int64_t>{1000, 1000}},  // no spread in a unanimous sample
      {{0, 5, 0}, std::pair<int64_t, int64_t>{0, 0}},
      {{1, 0, 1}, std::pair<int64_t, int64_t>{-1000, 1000}},  // clamped to the scale
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.counts.promotores << "/" << c.counts.neutros << "/" << c.counts.detratores);
    auto interval = NpsInterval(c.counts);
    ASSERT_EQ(interval.has_value(), c.tenths.has_value());
    if (interval) {
      EXPECT_EQ(interval->low, c.tenths->first);
      EXPECT_EQ(interval->high, c.tenths->second);
    }
  }
}

TEST(PercentTenths, FormatsOneDecimal) {
  struct Case {
    int64_t part, whole;
    std::optional<std::string> text;
  };
  // 1 of 2000 is 0.05 %, exactly half a tenth, and rounds up to 0.1; 1 of 2001 falls just below. A
  // part larger than the whole is not capped.
  const Case cases[] = {
      {0, 0, std::nullopt}, {7, 8, "87.5"}, {1, 3, "33.3"},  {2, 3, "66.7"},   {9, 11, "81.8"},
      {3, 3, "100.0"},      {0, 4, "0.0"},  {5, 4, "125.0"}, {1, 2000, "0.1"}, {1, 2001, "0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.part << "/" << c.whole);
    auto tenths = PercentTenths(c.part, c.whole);
    ASSERT_EQ(tenths.has_value(), c.text.has_value());
    if (tenths) {
      EXPECT_EQ(FormatTenths(*tenths), *c.text);
    }
  }
  EXPECT_EQ(FormatTenths(-5), "-0.5");
}

TEST(CountsOfDistribution, GroupsTheScale) {
  const std::array<int64_t, 10> distribution{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const Counts counts = CountsOfDistribution(distribution);
  // The first six entries add up to 21, the next two to 7 + 8 = 15 and the last two to 9 + 10 =
  // 19.
  EXPECT_EQ(counts.detratores, 21);
  EXPECT_EQ(counts.neutros, 15);
  EXPECT_EQ(counts.promotores, 19);
}

TEST(CsvCell, QuotesSeparatorsAndDefusesFormulas) {
  struct Case {
    std::string text, cell;
  };
  // The apostrophe goes in front of the text before quoting, so it ends up inside the quotes. Only
  // a leading character triggers it, which is why "a=b" stays as it is.
  const Case cases[] = {
      {"acme", "acme"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+1", "'+1"},
      {"-1", "'-1"},
      {"@sum", "'@sum"},
      {"a=b", "a=b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CsvCell(c.text), c.cell);
  }
}

TEST(EscapeHtml, EscapesEveryMarkupCharacter) {
  using platform::text::EscapeHtml;
  // An ampersand that comes from an escape must not be escaped again, or &lt; would turn into
  // &amp;lt;.
  EXPECT_EQ(EscapeHtml("<a href='x'>\"&\"</a>"),
            "&lt;a href=&#39;x&#39;&gt;&quot;&amp;&quot;&lt;/a&gt;");
  EXPECT_EQ(EscapeHtml("São Paulo"), "São Paulo");
}

}  // namespace
}  // namespace reports
