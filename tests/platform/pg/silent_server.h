// Test helpers for servers that hang:
//   - SilentServer: a TCP listener on 127.0.0.1 whose handshakes the kernel completes but which
//     never accepts or answers, like a server that hangs from the start;
//   - HangingRelay: a listener that relays every connection to a real server until Hang(), and
//     then goes silent the same way (no byte relayed in either direction, no new connection
//     accepted), like a host that stops answering while connections to it are open.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

namespace pg_test {

// A listening socket on 127.0.0.1 with a port of the kernel's choice; -1 on failure.
inline int ListenOnLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 16) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  return fd;
}

class SilentServer {
 public:
  SilentServer() { fd_ = ListenOnLoopback(port_); }
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  // 0 when the listener could not be set up.
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class HangingRelay {
 public:
  // Relays to 127.0.0.1:`target_port`.
  explicit HangingRelay(int target_port) : target_port_(target_port) {
    listener_ = ListenOnLoopback(port_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~HangingRelay() {
    stop_ = true;
    thread_.join();
    for (auto [a, b] : pairs_) {
      ::close(a);
      ::close(b);
    }
    ::close(listener_);
  }
  HangingRelay(const HangingRelay&) = delete;
  HangingRelay& operator=(const HangingRelay&) = delete;

  // 0 when the listener could not be set up.
  int port() const { return port_; }
  // From now on nothing is relayed and nothing accepted; open connections stay open.
  void Hang() { hung_ = true; }

 private:
  void Loop() {
    while (!stop_) {
      if (hung_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (auto [client, server] : pairs_) {
        fds.push_back({client, POLLIN, 0});
        fds.push_back({server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0 || hung_) continue;
      std::vector<bool> closed(pairs_.size(), false);
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const auto& pair = pairs_[(i - 1) / 2];
        int from = fds[i].fd, to = from == pair.first ? pair.second : pair.first;
        char buffer[16384];
        ssize_t n = ::read(from, buffer, sizeof buffer);
        // Blocking sockets: one send passes on all of it, or the connection is gone.
        if (n <= 0 || ::send(to, buffer, n, MSG_NOSIGNAL) != n) closed[(i - 1) / 2] = true;
      }
      // A connection that one end closed is closed at the other end too.
      for (size_t i = pairs_.size(); i-- > 0;) {
        if (!closed[i]) continue;
        ::close(pairs_[i].first);
        ::close(pairs_[i].second);
        pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if (fds[0].revents & POLLIN) Accept();
    }
  }

  void Accept() {
    int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(target_port_));
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(server);
      ::close(client);
      return;
    }
    pairs_.emplace_back(client, server);
  }

  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hung_{false};
  std::vector<std::pair<int, int>> pairs_;  // client, server; used by the relay thread only
  std::thread thread_;
};

}  // namespace pg_test
