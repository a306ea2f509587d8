/*
 * Builds a complete line, stamped with local time, before handing it to WriteAll in one call on
 * standard error.
 */
#include "platform/log/log.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include "platform/os/write_all.h"

namespace platform::log {
std::string FormatLine(std::string_view message, long long unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  // With a four-digit year the stamp is 20 characters, trailing space included, which fits with
  // its terminator.
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void Print(std::string_view message) {
  // Nowhere is left to report a failing standard error.
  (void)os::WriteAll(STDERR_FILENO, FormatLine(message, std::time(nullptr)));
}

}  // namespace platform::log
