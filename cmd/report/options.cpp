/*
 * Checks the command line before any connection exists, which lets main report usage errors with
 * their own exit status. The shared parser sorts the arguments by kOptionDefs, then ParseOptions
 * fills an Options step by step and stops at the first error. Whether the product exists is left
 * to the table lookup, and dates that were not given stay empty for the period statement to fill
 * in by the database's clock.
 */
#include "cmd/report/options.h"

#include <array>

#include "internal/reports/command_line.h"
#include "internal/reports/date.h"

namespace report {

const char kUsage[] =
    "usage: nps-report --produto NAME [--tenant CODE] [--from YYYY-MM-DD] [--to YYYY-MM-DD]\n"
    "                  [--by week|month] [--by-tenant] [--json | --csv | --html FILE]\n"
    "\n"
    "The Net Promoter Score of one product: promoters (9-10), passives (7-8) and detractors\n"
    "(1-6) among the finished, valid answers of the period, requests created and finished, the\n"
    "distribution of scores and a trend by week (default) or month. The period defaults to the\n"
    "90 days ending today (or ending --to); days follow the database session's time zone.\n"
    "Reads DATABASE_URL from the environment or ./.env.\n"
    "\n"
    "  --tenant CODE   only this tenant's requests\n"
    "  --by-tenant     one row per tenant, most answers first\n"
    "  --json          one JSON object on stdout\n"
    "  --csv           CSV on stdout, one table with a section column\n"
    "  --html FILE     a self-contained page with SVG charts, written to FILE\n"
    "\n"
    "Exit status: 0 done, 1 failure (database, unknown product, file), 2 usage.\n";

namespace {

// The flag tells whether the option is followed by a value: those marked true are read with Value,
// the others with Has.
constexpr std::array<reports::OptionDef, 10> kOptionDefs{{
    {"help", false},
    {"produto", true},
    {"tenant", true},
    {"from", true},
    {"to", true},
    {"by", true},
    {"by-tenant", false},
    {"json", false},
    {"csv", false},
    {"html", true},
}};

// Has three outcomes: an absent option is a success holding an empty optional, a valid date is
// returned as the text that was typed, and a bad one is an error that names the option. ParseDate
// serves only as a check here; its parsed value is dropped.
platform::Result<std::optional<std::string>> DateOption(const reports::ParsedArgs& parsed,
                                                        std::string_view name) {
  auto value = parsed.Value(name);
  if (!value) return std::optional<std::string>();
  auto date = reports::ParseDate(*value);
  if (!date) return std::unexpected(date.error().Wrap("--" + std::string(name)));
  return value;
}

}  // namespace

platform::Result<Options> ParseOptions(std::span<const std::string> args) {
  auto parsed = reports::ParseArgs(args, kOptionDefs);
  if (!parsed) return std::unexpected(parsed.error());
  Options options;
  if (parsed->Has("help")) {
    options.help = true;
    return options;
  }
  if (!parsed->positional().empty()) {
    return platform::Fail("unexpected argument " + parsed->positional().front());
  }
  auto produto = parsed->Value("produto");
  if (!produto) return platform::Fail("--produto is required");
  options.produto = *produto;
  options.inquilino = parsed->Value("tenant");

  auto de = DateOption(*parsed, "from");
  if (!de) return std::unexpected(de.error());
  auto ate = DateOption(*parsed, "to");
  if (!ate) return std::unexpected(ate.error());
  // Both are YYYY-MM-DD, so text order is date order.
  if (*de && *ate && **de > **ate) return platform::Fail("--from is after --to");
  // Either may still be empty. With only --to 2024-03-31, the period statement goes back 89 days
  // to 2024-01-02, which makes 90 days with both ends counted. With only --from, the period runs
  // to the current day.
  options.de = *de;
  options.ate = *ate;

  // Without --by, the default of Options stands, which is by week.
  if (auto by = parsed->Value("by")) {
    if (*by == "week") {
      options.por = Granularity::kWeek;
    } else if (*by == "month") {
      options.por = Granularity::kMonth;
    } else {
      return platform::Fail("--by must be week or month");
    }
  }
  options.by_tenant = parsed->Has("by-tenant");

  // Each format given adds one and overwrites the choice before it. "--json --csv" leaves kCsv
  // with a count of 2, which is refused below, so the overwritten choice never gets out. A count
  // of 0 keeps the default, kText.
  int formats = 0;
  if (parsed->Has("json")) ++formats, options.format = Format::kJson;
  if (parsed->Has("csv")) ++formats, options.format = Format::kCsv;
  if (auto html = parsed->Value("html")) {
    ++formats;
    options.format = Format::kHtml;
    options.html_path = *html;
  }
  if (formats > 1) return platform::Fail("choose one of --json, --csv and --html");
  return options;
}

}  // namespace report
