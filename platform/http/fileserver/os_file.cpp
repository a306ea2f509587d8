/*
 * Ties one descriptor to the lifetime of a File, with an fd_ of -1 marking a moved-from object
 * that has nothing to close.
 */
#include "platform/http/fileserver/os_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform::http {

std::expected<File, int> File::Open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return File(fd);
}

File& File::operator=(File&& other) noexcept {
  // Without this test, a self-move would close the descriptor and then lose it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<struct stat, int> File::Stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(errno);
  return st;
}

std::expected<size_t, int> File::ReadAt(std::span<char> buf, uint64_t offset) const {
  while (true) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    // Only an interrupted read loops; a short read is returned as it is, so callers must advance
    // the offset themselves.
    if (errno != EINTR) return std::unexpected(errno);
  }
}

}  // namespace platform::http
