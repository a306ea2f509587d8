// A small file tree in a temporary directory for file-server tests, and a way to run a handler
// against an in-memory writer.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/handler.h"
#include "tests/support/response_recorder.h"

namespace fileserver_test {

namespace fs = std::filesystem;
using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;
using test_support::ResponseRecorder;

// Every fixture file and directory carries this modification time.
inline constexpr std::time_t kFileTime = 1700000000;
inline constexpr std::string_view kFileDate = "Tue, 14 Nov 2023 22:13:20 GMT";

// A temporary directory, removed with everything in it at destruction. Traversable by every
// user, so that a child process without privileges can read what it is meant to.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "fileserver-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    fs::permissions(path_, fs::perms(0755));
  }
  ~TempDir() {
    std::error_code ec;
    // Entries made unreadable on purpose must be writable again to be removed by a non-root.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (!it->is_symlink()) fs::permissions(it->path(), fs::perms(0755), ec);
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void SetFileTime(const fs::path& path, std::time_t t = kFileTime) {
  fs::last_write_time(path,
                      std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(t)));
}

inline void WriteFile(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) throw std::runtime_error("write " + path.string());
  SetFileTime(path);
}

// Binds a Unix-domain socket at `path` and leaves the socket file behind: opening it fails with
// an error that is neither "missing" nor "forbidden".
inline void MakeSocketFile(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = path.string();
  if (fd < 0 || p.size() >= sizeof addr.sun_path) throw std::runtime_error("socket");
  p.copy(addr.sun_path, p.size());
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  if (rc != 0) throw std::runtime_error("bind " + p);
}

// Sets every directory under (and including) `root` to kFileTime, after their entries are made.
inline void SetDirectoryTimes(const fs::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory() && !entry.is_symlink()) SetFileTime(entry.path());
  }
  SetFileTime(root);
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request as the server would hand it over: `path` decoded, `raw_path` as sent (the same
// text unless given).
inline Request MakeRequest(std::string method, std::string path, HeaderList headers = {},
                           std::string raw_query = "", std::optional<std::string> raw_path = {}) {
  Request req;
  req.method = std::move(method);
  req.raw_path = raw_path.value_or(path);
  req.path = std::move(path);
  req.raw_query = std::move(raw_query);
  req.target = req.raw_path + (req.raw_query.empty() ? "" : "?" + req.raw_query);
  for (const auto& [name, value] : headers) req.headers.Add(name, value);
  return req;
}

// Runs `handler` to completion on a private event loop; rethrows what escaped it.
inline void RunHandler(const Handler& handler, Request& req, ResponseWriter& w) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, handler(w, req), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// A byte pattern that tells positions apart, for large files.
inline char PatternByte(uint64_t i) { return static_cast<char>('a' + (i * 7 + i / 251) % 26); }

inline std::string Pattern(uint64_t size) {
  std::string s(size, '\0');
  for (uint64_t i = 0; i < size; ++i) s[i] = PatternByte(i);
  return s;
}

}  // namespace fileserver_test
