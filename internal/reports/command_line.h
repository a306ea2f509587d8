// Command lines of the survey's tools (nps-report, nps-admin): long options ("--name VALUE",
// "--name=VALUE" or a bare "--name" switch) mixed with positional words (a subcommand). Each tool
// lists the options it accepts as OptionDefs and reads the result from a ParsedArgs.
//
// Thread safety: ParseArgs is pure; a ParsedArgs is immutable once returned.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace reports {

// One option a command accepts. `name` has no leading "--".
struct OptionDef {
  std::string_view name;
  bool takes_value = false;
};

class ParsedArgs {
 public:
  // Whether the option was given (with or without a value).
  bool Has(std::string_view name) const;
  // The value of an option that takes one; nullopt when it was not given.
  std::optional<std::string> Value(std::string_view name) const;
  // The words that are not options, in order.
  const std::vector<std::string>& positional() const { return positional_; }

 private:
  friend platform::Result<ParsedArgs> ParseArgs(std::span<const std::string>,
                                                std::span<const OptionDef>);
  std::map<std::string, std::string, std::less<>> values_;
  std::set<std::string, std::less<>> switches_;
  std::vector<std::string> positional_;
};

// Parses `args` (without the program name). "-h" stands for "--help". A value is taken as it
// stands, even when it begins with '-'. Fails, with a text fit to follow "usage error: ", on an
// unknown option, an option given twice, a missing or empty value, or a value given to a switch.
platform::Result<ParsedArgs> ParseArgs(std::span<const std::string> args,
                                       std::span<const OptionDef> defs);

}  // namespace reports
