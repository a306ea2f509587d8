/*
 * Tests command-line parsing against a small option table and strict parsing of dates. Good input
 * is compared with the parsed values, and bad input with the exact error text. Dates that parse
 * are also formatted again, which ties ParseDate and FormatDate to the same form.
 */
#include "internal/reports/command_line.h"

#include <gtest/gtest.h>

#include <array>

#include "internal/reports/date.h"

namespace reports {
namespace {

// The flag says whether the option takes a value: tenant does, dry-run and help are switches.
constexpr std::array<OptionDef, 3> kOptionDefs{
    {{"tenant", true}, {"dry-run", false}, {"help", false}}};

TEST(ParseArgs, TakesValuesSwitchesAndWords) {
  const std::vector<std::string> args{"erase", "--tenant", "-7", "--dry-run"};
  auto parsed = ParseArgs(args, kOptionDefs);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // A value is taken as it stands, even one that looks like an option.
  EXPECT_EQ(parsed->Value("tenant"), "-7");
  EXPECT_TRUE(parsed->Has("dry-run"));
  // A switch that was given still has no value, so Has is the way to ask for it.
  EXPECT_FALSE(parsed->Value("dry-run"));
  EXPECT_EQ(parsed->positional(), std::vector<std::string>{"erase"});

  // The inline form splits at the first =, which leaves a=b as the value. -h counts as help
  // although the table does not list it.
  const std::vector<std::string> inline_form{"--tenant=a=b", "-h"};
  parsed = ParseArgs(inline_form, kOptionDefs);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->Value("tenant"), "a=b");
  EXPECT_TRUE(parsed->Has("help"));
}

// An empty value is refused like a missing one, in both the inline and the separate form. A bare
// -- is an unknown option here, not an end-of-options mark.
TEST(ParseArgs, RefusesMisuse) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"-x"}, "unknown option -x"},
      {{"--"}, "unknown option --"},
      {{"--tenant"}, "--tenant needs a value"},
      {{"--tenant="}, "--tenant needs a value"},
      {{"--tenant", ""}, "--tenant needs a value"},
      {{"--tenant", "a", "--tenant", "b"}, "--tenant given twice"},
      {{"--dry-run", "--dry-run"}, "--dry-run given twice"},
      {{"--dry-run=yes"}, "--dry-run takes no value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto parsed = ParseArgs(c.args, kOptionDefs);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.error);
  }
}

// The calendar counts as well as the shape: 29 February passes in 2024, a leap year, and fails in
// 2023.
TEST(ParseDate, AcceptsOnlyRealDaysInTheOneForm) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"2024-03-01", true},  {"2024-02-29", true},   {"2023-02-29", false}, {"2024-13-01", false},
      {"2024-00-10", false}, {"2024-04-31", false},  {"2024-3-1", false},   {"24-03-01", false},
      {"2024/03/01", false}, {"2024-03-01 ", false}, {"", false},           {"2024-03-0a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto date = ParseDate(c.text);
    EXPECT_EQ(date.has_value(), c.ok);
    // Formatting the date again must give back the same text, so a swapped month and day would
    // show.
    if (date) {
      EXPECT_EQ(FormatDate(*date), c.text);
    } else {
      EXPECT_EQ(date.error().message(), "invalid date \"" + c.text + "\" (want YYYY-MM-DD)");
    }
  }
}

}  // namespace
}  // namespace reports
