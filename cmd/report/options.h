// The command line of nps-report.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "cmd/report/report.h"
#include "platform/base/error.h"

namespace report {

enum class Format { kText, kJson, kCsv, kHtml };

struct Options {
  bool help = false;
  std::string produto;                   // as given; normalised when the table is looked up
  std::optional<std::string> inquilino;  // --tenant
  std::optional<std::string> de;         // --from, a valid YYYY-MM-DD
  std::optional<std::string> ate;        // --to, a valid YYYY-MM-DD, not before --from
  Granularity por = Granularity::kWeek;  // --by
  bool by_tenant = false;
  Format format = Format::kText;
  std::string html_path;  // with Format::kHtml
};

extern const char kUsage[];

// Parses the arguments after the program name. With --help nothing else is checked. Fails
// (the text follows "usage error: ") on a missing --produto, a bad date or --by value, --from
// after --to, more than one of --json, --csv and --html, or anything ParseArgs refuses.
platform::Result<Options> ParseOptions(std::span<const std::string> args);

}  // namespace report
