/*
 * Reads a whole regular file into a string through one descriptor, so the type check and the reads
 * concern the same open file. ReadFile delegates to ReadFileIfExists and turns its nullopt into an
 * ENOENT error.
 */
#include "platform/os/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::os {

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  auto system_error = [] { return Fail(std::strerror(errno)); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) return std::optional<std::string>();
  if (fd < 0) return system_error();
  // Closes fd on each return below. The returned error is built before this destructor runs, so
  // close cannot change the errno it reports.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return system_error();
  if (S_ISDIR(info.st_mode)) return Fail(std::strerror(EISDIR));
  if (!S_ISREG(info.st_mode)) return Fail("not a regular file");
  std::string text;
  // /proc files report a size of 0: the size is a hint for the first allocation only.
  if (info.st_size > 0) text.reserve(static_cast<size_t>(info.st_size));
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error();
    if (n == 0) return std::optional<std::string>(std::move(text));
    text.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> ReadFile(const std::string& path) {
  auto text = ReadFileIfExists(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return Fail(std::strerror(ENOENT));
  // The first * reaches the optional inside the Result, the second the string.
  return std::move(**text);
}

}  // namespace platform::os
