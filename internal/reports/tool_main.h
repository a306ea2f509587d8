// The command-line tools' main: the steps nps-report and nps-admin share, in one order, with one
// set of exit statuses.
//
//   1. "--version" alone prints "<tool> <version>" (AsksForVersion, PrintVersion).
//   2. The tool's parser reads the other arguments. A usage error prints "<tool>: usage error:
//      <reason>" and the usage on stderr: status 2. A request for help prints the usage on
//      stdout: status 0 (1 when stdout fails).
//   3. A command that needs no database runs at once; its result is the status.
//   4. Otherwise DATABASE_URL (environment, completed from ./.env) must be set, or "<tool>:
//      DATABASE_URL is not set (environment or ./.env)": status 2; the work then runs through
//      RunWithConnection (status 1 when the database cannot be reached).
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/reports/session.h"
#include "platform/base/error.h"

namespace reports {

// What a parsed command line asks for: the usage, a command that needs no database, or work on
// one connection. Exactly one of `help`, `local` and `work` is set.
struct ToolRun {
  bool help = false;
  std::function<int()> local = {};  // returns the exit status
  ToolWork work = {};
};

// Parses the tool's arguments (the program name left out); an error is a usage error.
using ToolParser = std::function<platform::Result<ToolRun>(std::span<const std::string> args)>;

// Runs the steps above for `tool` with `usage` as its usage text; returns the exit status.
int ToolMain(std::string_view tool, std::string_view usage, int argc, char** argv,
             const ToolParser& parse);

}  // namespace reports
