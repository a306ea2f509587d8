// The command line of nps-admin: a subcommand and its options.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "platform/base/error.h"

namespace admin {

enum class Command { kHelp, kExport, kErase, kInvalidate, kTables };

struct Options {
  Command command = Command::kHelp;
  std::optional<std::string> produto;  // absent: every product table (export, erase)
  std::string inquilino;               // --tenant; required by export, erase, invalidate
  std::optional<std::string> usuario;  // --user; required by export and erase
  bool dry_run = false;                // erase only
};

extern const char kUsage[];

// Parses the arguments after the program name. "--help" (alone or with a subcommand) asks for
// the usage text. Fails (the text follows "usage error: ") without a subcommand, with an unknown
// one, or when a subcommand misses a required option or gets one it does not take.
platform::Result<Options> ParseOptions(std::span<const std::string> args);

}  // namespace admin
