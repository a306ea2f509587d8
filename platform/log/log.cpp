#include "platform/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace platform::log {
namespace {

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report a failing standard error
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string FormatLine(std::string_view message, long long unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void Print(std::string_view message) {
  WriteAll(STDERR_FILENO, FormatLine(message, std::time(nullptr)));
}

}  // namespace platform::log
