// nps-idle-clients PORT COUNT: opens COUNT connections to 127.0.0.1:PORT, sends one
// "GET /healthz" on each and reads its reply, then keeps them all open and idle.
//
// Prints "open COUNT" once every connection has had its reply, then waits for a line (or the
// end) on standard input, and prints "closed_by_server N": how many of the connections the
// server had closed meanwhile. The connections come from source addresses 127.0.0.2, .3, ...,
// 10 000 each, so that COUNT may exceed one address's ephemeral ports. Needs a descriptor limit
// above COUNT. Exit status 1 when a connection or a reply fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kPerSource = 10000;
constexpr size_t kBatch = 500;
constexpr char kRequest[] = "GET /healthz HTTP/1.1\r\nHost: idle\r\n\r\n";

int Connect(uint16_t port, int index) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(0x7f000002u + static_cast<uint32_t>(index / kPerSource));
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is chosen at connect time, from the whole ephemeral range and unique only per
  // destination, instead of at bind time from half of it.
  int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads one reply with an empty body (the header block) from `fd`.
bool ReadReply(int fd) {
  std::string got;
  char buf[512];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.compare(0, 12, "HTTP/1.1 200") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: nps-idle-clients PORT COUNT\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const int count = std::atoi(argv[2]);
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(count));
  size_t unread = 0;  // fds[unread..] still owe their reply
  for (int i = 0; i < count; ++i) {
    int fd = Connect(port, i);
    if (fd < 0 || ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) < 0) {
      std::fprintf(stderr, "nps-idle-clients: connection %d: %s\n", i, std::strerror(errno));
      return 1;
    }
    fds.push_back(fd);
    // Replies are read a batch at a time, so that the server's accept queue never overflows.
    if (fds.size() - unread >= kBatch || i + 1 == count) {
      for (; unread < fds.size(); ++unread) {
        if (!ReadReply(fds[unread])) {
          std::fprintf(stderr, "nps-idle-clients: no reply on connection %zu\n", unread);
          return 1;
        }
      }
    }
  }
  std::printf("open %d\n", count);
  std::fflush(stdout);
  char line[64];
  (void)std::fgets(line, sizeof line, stdin);
  int closed = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0) ++closed;  // an idle connection is readable only at its end
  }
  std::printf("closed_by_server %d\n", closed);
  for (int fd : fds) ::close(fd);
  return 0;
}
