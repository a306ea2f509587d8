/*
 * Picks one path for a command line and returns its exit status, testing for version, usage error,
 * help, local command and database work in that order.
 */
#include "internal/reports/tool_main.h"

#include <cstdio>
#include <vector>

#include "internal/reports/output.h"
#include "nps_version.h"

namespace reports {

int ToolMain(std::string_view tool, std::string_view usage, int argc, char** argv,
             const ToolParser& parse) {
  if (AsksForVersion(argc, argv)) return PrintVersion(tool);
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto run = parse(args);
  if (!run) {
    PrintError(tool, "usage error: " + run.error().message());
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    return 2;
  }
  if (run->help) return WriteStdout(usage) ? 0 : 1;
  // An empty `local` tests false, so a run that carries only `work` goes on to need DATABASE_URL.
  if (run->local) return run->local();
  auto url = DatabaseUrlFromEnvironment();
  if (!url) {
    PrintError(tool, "DATABASE_URL is not set (environment or ./.env)");
    return 2;
  }
  return RunWithConnection(tool, *url, run->work);
}

}  // namespace reports
