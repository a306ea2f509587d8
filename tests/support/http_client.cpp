/*
 * Talks HTTP/1.x to a server under test over a plain blocking socket, so that tests can see
 * exactly what was sent and received. A request is built as text and sent whole, and the response
 * is parsed from a buffer that the connection keeps between calls. Bytes past the end of one
 * response stay there for the next read, so several exchanges can share a connection. Waiting for
 * a response is bounded by a deadline, and failures come back as false or an empty optional.
 * Helpers unpack compressed bodies and pick a port for a server.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace test_support {
namespace {

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters because tolower is undefined for negative values, which a plain char can
    // hold.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The window size also selects the format in zlib: adding 16 to it expects a gzip wrapper, and a
// negative value expects raw deflate data without header or checksum.
std::optional<std::string> Decompress(std::string_view data, int window_bits) {
  // Zeroing the struct leaves the allocator fields null, which makes zlib use its default
  // allocation functions.
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc;
  // The loop goes on while input is left or the output buffer came back full, since a full buffer
  // may mean that more output is pending.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return std::nullopt;
    }
    // avail_out is the space left over, so the difference is what this round produced.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END && (zs.avail_in > 0 || zs.avail_out == 0));
  inflateEnd(&zs);
  // Input that runs out before the end marker is truncated, and partial output is not returned.
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace

// Names compare without regard to case and the first match wins. HeaderValues returns the values
// of a repeated header in the order received.
std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (IEquals(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpResponse::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (IEquals(n, name)) out.push_back(v);
  }
  return out;
}

// A constructor cannot return a status, so failure shows as a negative fd_, which callers have to
// check before sending.
HttpConnection::HttpConnection(uint16_t port, const std::string& host) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // Resetting the descriptor keeps the destructor from closing the same number again, which by
    // then could belong to another socket.
    fd_ = -1;
    return;
  }
  // Without this option the kernel may hold back a small write until earlier data is acknowledged,
  // which would distort tests that send a request in pieces.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpConnection::~HttpConnection() { Close(); }

void HttpConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// send may accept only part of the data, so the loop drops what was taken and repeats.
// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// end the test process.
bool HttpConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Waits for one successful receive and appends it to the buffer. False covers the deadline, the
// end of the connection and an error alike. The deadline is an absolute time, so repeated calls
// and interrupted polls share one time budget.
bool HttpConnection::Fill(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    received_ += static_cast<uint64_t>(n);
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }
}

std::optional<HttpResponse> HttpConnection::Read(bool head, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t end;
  // The buffer is searched before anything is received, because a previous read may already have
  // brought in the whole next head.
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return std::nullopt;
  }
  std::string head_text = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);

  HttpResponse r;
  size_t line_end = head_text.find("\r\n");
  std::string status_line = head_text.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the version takes 8 characters, the code sits at 9 to 11 and the reason
  // starts at 13, so 12 is the shortest line that holds a code.
  if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) return std::nullopt;
  r.status = std::stoi(status_line.substr(9, 3));
  r.reason = status_line.size() > 13 ? status_line.substr(13) : "";
  size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
  while (pos < head_text.size()) {
    size_t e = head_text.find("\r\n", pos);
    // The last header line has no line break left, as the search for the blank line cut it off.
    // Its end is the end of the text, and pos then moves past it and ends the loop.
    if (e == std::string::npos) e = head_text.size();
    std::string line = head_text.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    r.headers.emplace_back(line.substr(0, colon), value);
    pos = e + 2;
  }

  // These responses end with their head even if they carry a Content-Length. The answer to a HEAD
  // request looks like any other, so the caller has to say that it was one.
  bool no_body = head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  if (no_body) return r;
  auto te = r.Header("Transfer-Encoding");
  // Chunked coding is tested ahead of Content-Length because it takes precedence when both are
  // present.
  if (te && IEquals(*te, "chunked")) {
    r.chunked = true;
    for (;;) {
      size_t le;
      while ((le = buffer_.find("\r\n")) == std::string::npos) {
        if (!Fill(deadline)) return std::nullopt;
      }
      // The size is hexadecimal, so "1a" means 26 bytes. Parsing stops at the first character that
      // is not a hex digit, which skips a chunk extension after a semicolon.
      size_t size = std::stoul(buffer_.substr(0, le), nullptr, 16);
      buffer_.erase(0, le + 2);
      // The extra two bytes are the line break that closes the chunk's data; it is checked and
      // removed but not added to the body.
      while (buffer_.size() < size + 2) {
        if (!Fill(deadline)) return std::nullopt;
      }
      if (buffer_.compare(size, 2, "\r\n") != 0) return std::nullopt;
      if (size == 0) {
        buffer_.erase(0, 2);
        return r;
      }
      r.body.append(buffer_, 0, size);
      buffer_.erase(0, size + 2);
    }
  }
  if (auto cl = r.Header("Content-Length")) {
    size_t size = std::stoul(*cl);
    while (buffer_.size() < size) {
      if (!Fill(deadline)) return std::nullopt;
    }
    // Only the announced length is taken, and anything after it remains buffered as the start of
    // the next response.
    r.body = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return r;
  }
  // Delimited by the end of the connection.
  while (Fill(deadline)) {
  }
  r.body = std::move(buffer_);
  // A moved-from string has an unspecified value, so it is cleared explicitly.
  buffer_.clear();
  return r;
}

// True means the peer ended or reset the connection within the time allowed. Silence until the
// deadline gives false, and so does data.
bool HttpConnection::ClosedByPeer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;
    received_ += static_cast<uint64_t>(n);
    // The bytes are kept so that a later Read can still parse what the server sent.
    buffer_.append(buf, static_cast<size_t>(n));
    return false;  // the server sent something instead
  }
}

std::string BuildRequest(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool has_host = false, has_length = false;
  for (const auto& [n, v] : headers) {
    has_host |= IEquals(n, "Host");
    // Transfer-Encoding counts as a length because it also defines where the body ends. Headers
    // given by the caller are sent unchanged, so a test can choose its own framing.
    has_length |= IEquals(n, "Content-Length") || IEquals(n, "Transfer-Encoding");
    out.append(n).append(": ").append(v).append("\r\n");
  }
  if (!has_host) out.append("Host: test\r\n");
  if (!body.empty() && !has_length)
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

std::optional<HttpResponse> Fetch(uint16_t port, std::string_view method, std::string_view target,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  std::string_view body) {
  // The connection lives only for this call, and its destructor closes it on each return path.
  HttpConnection c(port);
  if (!c.connected() || !c.Send(BuildRequest(method, target, headers, body))) return std::nullopt;
  return c.Read(method == "HEAD");
}

std::optional<std::string> Gunzip(std::string_view data) {
  return Decompress(data, 16 + MAX_WBITS);
}
std::optional<std::string> Inflate(std::string_view raw) { return Decompress(raw, -MAX_WBITS); }

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the kernel choose an unused port, and getsockname then reads back which
  // one it was, in network byte order.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace test_support
