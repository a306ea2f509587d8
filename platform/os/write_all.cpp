/*
 * Calls write(2) repeatedly, dropping the bytes taken from the front of the data, until nothing is
 * left or a call fails.
 */
#include "platform/os/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform::os {

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::string("write: ") + std::strerror(errno));
    // Trying again here could loop forever.
    if (n == 0) return Fail("write: no byte written");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace platform::os
