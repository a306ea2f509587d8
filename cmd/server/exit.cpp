#include "cmd/server/exit.h"

#include <cstdlib>
#include <string>

#include "platform/log/log.h"
#include "platform/os/write_all.h"

namespace server {

void exitNow(int status) { std::_Exit(status); }

void exitUsage(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  (void)platform::os::WriteAll(2, line);  // nothing is left to tell a failure to
  exitNow(kExitUsage);
}

void exitFailure(std::string_view message) {
  platform::log::Print(message);
  exitNow(kExitFailure);
}

}  // namespace server
