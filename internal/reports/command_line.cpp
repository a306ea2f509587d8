/*
 * Sorts a tool's words into option values, switches and positional words in one left-to-right
 * pass. ParseArgs checks each option against the definitions it is given and returns at the first
 * error, so a caller gets a complete ParsedArgs or none. Has and Value then look names up without
 * the leading dashes.
 */
#include "internal/reports/command_line.h"

#include <algorithm>

namespace reports {

bool ParsedArgs::Has(std::string_view name) const {
  return values_.contains(name) || switches_.contains(name);
}

std::optional<std::string> ParsedArgs::Value(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

platform::Result<ParsedArgs> ParseArgs(std::span<const std::string> args,
                                       std::span<const OptionDef> defs) {
  ParsedArgs parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view word = args[i];
    if (word == "-h") word = "--help";
    if (!word.starts_with("-") || word == "-") {
      parsed.positional_.emplace_back(word);
      continue;
    }
    // A bare "--" is refused here; it does not end the options.
    if (!word.starts_with("--") || word.size() == 2) {
      return platform::Fail("unknown option " + std::string(word));
    }
    std::string_view name = word.substr(2);
    std::optional<std::string_view> inline_value;
    // Only the first '=' splits: "--a=b=c" gives name "a" and value "b=c".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto found =
        std::find_if(defs.begin(), defs.end(), [&](const OptionDef& d) { return d.name == name; });
    const std::string option = "--" + std::string(name);
    if (found == defs.end()) return platform::Fail("unknown option " + option);
    // Without this check, emplace would silently keep the first of two values.
    if (parsed.Has(name)) return platform::Fail(option + " given twice");
    if (!found->takes_value) {
      if (inline_value) return platform::Fail(option + " takes no value");
      parsed.switches_.emplace(name);
      continue;
    }
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      // Advancing i consumes the next word, so it is not parsed as an option itself.
      value = args[++i];
    }
    if (value.empty()) return platform::Fail(option + " needs a value");
    parsed.values_.emplace(std::string(name), std::move(value));
  }
  return parsed;
}

}  // namespace reports
