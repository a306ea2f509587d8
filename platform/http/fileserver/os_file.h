// A read-only file descriptor, the file server's one seam to the operating system. Failures are
// reported as errno values so that callers can tell "missing" from "forbidden" from the rest.
//
// Thread safety: a File may be read from several threads at once (reads are positional); moving
// or destroying it must not race with other use.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

namespace platform::http {

class File {
 public:
  // Opens `path` for reading, following symbolic links. Opening never blocks: a FIFO opens
  // without waiting for a writer. On failure, the errno of open(2).
  static std::expected<File, int> Open(const std::filesystem::path& path);

  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // The descriptor, owned by this object.
  int fd() const { return fd_; }

  // fstat(2) of the open file, or its errno.
  std::expected<struct stat, int> Stat() const;

  // Reads up to buf.size() bytes at `offset`: the count read, 0 at the end of the file, or the
  // errno of pread(2). Interrupted reads are retried.
  std::expected<size_t, int> ReadAt(std::span<char> buf, uint64_t offset) const;

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform::http
