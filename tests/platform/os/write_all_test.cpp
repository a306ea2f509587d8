#include "platform/os/write_all.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>

namespace platform::os {
namespace {

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (fds[0] >= 0) ::close(std::exchange(fds[0], -1));
  }
  void CloseWrite() {
    if (fds[1] >= 0) ::close(std::exchange(fds[1], -1));
  }
  int fds[2] = {-1, -1};
};

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno != EINTR) break;
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A signal handled without SA_RESTART makes a blocked write(2) return early: with EINTR before
// the first byte went through, with a short count after. Neither may lose or repeat a byte.
TEST(WriteAll, WritesEveryByteInOrderThroughInterruptingSignals) {
  struct sigaction action {
  }, previous{};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  std::string data(8 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4099);
  Pipe pipe;
  std::string received;
  std::thread reader([&] { received = ReadAll(pipe.fds[0]); });
  std::atomic<bool> done{false};
  pthread_t writer = pthread_self();
  std::thread interrupter([&] {
    while (!done.load()) {
      pthread_kill(writer, SIGUSR1);
      std::this_thread::yield();
    }
  });

  Status status = WriteAll(pipe.fds[1], data);
  done = true;
  interrupter.join();
  pipe.CloseWrite();
  reader.join();
  sigaction(SIGUSR1, &previous, nullptr);

  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

TEST(WriteAll, FailsWithTheSystemsReason) {
  Pipe closed;
  closed.CloseRead();
  struct {
    const char* name;
    int fd;
    const char* want;
  } cases[] = {
      {"reader gone", closed.fds[1], "write: Broken pipe"},
      {"no such descriptor", -1, "write: Bad file descriptor"},
  };
  sighandler_t previous = signal(SIGPIPE, SIG_IGN);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = WriteAll(c.fd, "text");
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), c.want);
  }
  signal(SIGPIPE, previous);
  EXPECT_TRUE(WriteAll(closed.fds[1], "").has_value());  // nothing to write, nothing to fail
}

}  // namespace
}  // namespace platform::os
