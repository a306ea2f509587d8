// A small blocking HTTP/1.1 client over real loopback sockets, for tests. It sends exactly the
// bytes it is given and parses replies strictly enough to catch framing faults.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;  // de-chunked when the reply was chunked
  bool chunked = false;

  // First value of a header (case-insensitive name), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

// One client connection.
class HttpConnection {
 public:
  explicit HttpConnection(uint16_t port, const std::string& host = "127.0.0.1");
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(std::string_view bytes);
  // Reads one reply. `head` says the request was HEAD (no body follows). nullopt on a closed
  // connection, a time-out or a malformed reply.
  std::optional<HttpResponse> Read(bool head = false,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Whether the server closes the connection (EOF) within `timeout` without sending anything.
  bool ClosedByPeer(std::chrono::milliseconds timeout);
  void Close();
  int fd() const { return fd_; }
  // Bytes received on this connection so far. A failed Read that leaves this unchanged saw
  // nothing of a reply; one that moved it saw a reply cut short or malformed.
  uint64_t bytes_received() const { return received_; }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buffer_;
  uint64_t received_ = 0;
};

// The bytes of a request: request line, the given headers (Host and, with a body,
// Content-Length are added when missing), a blank line, the body.
std::string BuildRequest(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         std::string_view body = {});

// One request on a fresh connection.
std::optional<HttpResponse> Fetch(
    uint16_t port, std::string_view method, std::string_view target,
    const std::vector<std::pair<std::string, std::string>>& headers = {},
    std::string_view body = {});

// Decompresses a gzip (RFC 1952) or raw deflate (RFC 1951) body; nullopt when it is not valid.
std::optional<std::string> Gunzip(std::string_view data);
std::optional<std::string> Inflate(std::string_view raw_deflate);

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t FreePort();

}  // namespace test_support
