// Connection life: the read-header time-out, lost clients, aborted and failing handlers, the
// warning for a second status, listening, and graceful shutdown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/context/context.h"
#include "platform/http/event_loops.h"
#include "platform/http/server.h"
#include "platform/sync/wait_done.h"
#include "tests/support/http_client.h"
#include "tests/support/stderr_redirect.h"
#include "tests/support/test_server.h"

namespace platform::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test_support::BuildRequest;
using test_support::HttpConnection;
using test_support::TestServer;

// Log lines written while it lives, read from a pipe.
class LogCapture {
 public:
  LogCapture() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
    redirect_.emplace(fds_[1]);
  }
  ~LogCapture() {
    redirect_.reset();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Waits until the captured text contains `needle`; returns everything captured.
  std::string WaitFor(const std::string& needle, milliseconds timeout = seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (text_.find(needle) == std::string::npos) {
      auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fds_[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n > 0) text_.append(buf, static_cast<size_t>(n));
    }
    return text_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::optional<test_support::StderrRedirect> redirect_;
  std::string text_;
};

// A handler that waits, without holding its thread, until the test releases it.
struct Gate {
  std::shared_ptr<context::Context> release =
      context::Context::WithCancel(context::Context::Background());
  std::promise<void> entered;
  std::future<void> entered_future = entered.get_future();
  std::atomic<bool> entered_once{false};

  Handler WaitingHandler(std::string reply) {
    return [this, reply](ResponseWriter& w, Request&) -> Awaitable<void> {
      if (!entered_once.exchange(true)) entered.set_value();
      co_await sync::WaitDone(release);
      w.Write(reply);
    };
  }
  bool WaitEntered() { return entered_future.wait_for(seconds(10)) == std::future_status::ready; }
};

Awaitable<void> Ok(ResponseWriter& w, Request&) {
  w.Write("ok");
  co_return;
}

TEST(ReadHeaderTimeoutTest, SlowHeaderIsClosedWhileIdleConnectionStays) {
  ServerOptions options;
  options.read_header_timeout = milliseconds(200);
  TestServer server(Ok, options);

  HttpConnection silent(server.port());
  HttpConnection slow(server.port());
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost"));
  HttpConnection idle(server.port());
  ASSERT_TRUE(idle.Send(BuildRequest("GET", "/")));
  ASSERT_TRUE(idle.Read().has_value());

  EXPECT_TRUE(slow.ClosedByPeer(seconds(10)));
  EXPECT_TRUE(silent.ClosedByPeer(seconds(10)));
  // Well past the time-out: a kept-alive connection waits for its next request without limit.
  EXPECT_FALSE(idle.ClosedByPeer(milliseconds(600)));
  ASSERT_TRUE(idle.Send(BuildRequest("GET", "/")));
  auto reply = idle.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "ok");

  // On the kept-alive connection the time-out starts with the next request's first byte.
  ASSERT_TRUE(idle.Send("GET / HT"));
  EXPECT_TRUE(idle.ClosedByPeer(seconds(10)));
}

TEST(RequestContextTest, ClientDisconnectCancelsTheContext) {
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"no body", BuildRequest("GET", "/")},
      {"body read in full", BuildRequest("POST", "/", {}, "payload")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = std::make_shared<std::promise<std::string>>();
    TestServer server([outcome](ResponseWriter& w, Request& r) -> Awaitable<void> {
      auto body = co_await ReadAll(*r.body, 1024);
      Error err = co_await sync::WaitDone(r.ctx);
      outcome->set_value(err.message());
      w.Write(body ? *body : "");
    });
    HttpConnection conn(server.port());
    ASSERT_TRUE(conn.Send(c.request));
    conn.Close();
    auto future = outcome->get_future();
    ASSERT_EQ(future.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), "context canceled");
  }
}

TEST(RequestContextTest, ContextEndsWhenTheHandlerReturns) {
  auto kept = std::make_shared<context::Context::Ptr>();
  TestServer server([kept](ResponseWriter& w, Request& r) -> Awaitable<void> {
    EXPECT_FALSE(r.ctx->Done());
    *kept = r.ctx;
    w.Write("ok");
    co_return;
  });
  ASSERT_TRUE(test_support::Fetch(server.port(), "GET", "/").has_value());
  ASSERT_TRUE(*kept);
  EXPECT_TRUE((*kept)->Done());
}

TEST(HandlerFailureTest, AbortAndExceptionsCloseWithoutReply) {
  LogCapture log;
  TestServer server([](ResponseWriter& w, Request& r) -> Awaitable<void> {
    if (r.path == "/abort") throw AbortHandler{};
    if (r.path == "/abort-after-flush") {
      w.Write("partial");
      auto flushed = co_await w.Flush();
      EXPECT_TRUE(flushed.has_value());
      throw AbortHandler{};
    }
    if (r.path == "/throw") throw std::runtime_error("handler exploded");
    w.Write("fine");
  });
  for (const char* path : {"/abort", "/throw"}) {
    SCOPED_TRACE(path);
    HttpConnection conn(server.port());
    ASSERT_TRUE(conn.Send(BuildRequest("GET", path)));
    EXPECT_TRUE(conn.ClosedByPeer(seconds(10)));
  }
  {
    // The head went out already: the reply is cut off, never completed.
    HttpConnection conn(server.port());
    ASSERT_TRUE(conn.Send(BuildRequest("GET", "/abort-after-flush")));
    EXPECT_FALSE(conn.Read().has_value());
  }
  EXPECT_NE(log.WaitFor("handler exploded").find("http: handler failed serving 127.0.0.1:"),
            std::string::npos);
  auto reply = test_support::Fetch(server.port(), "GET", "/");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "fine");
}

TEST(HandlerFailureTest, SecondStatusIsDroppedWithAWarning) {
  LogCapture log;
  TestServer server([](ResponseWriter& w, Request&) -> Awaitable<void> {
    w.WriteHeader(202);
    w.WriteHeader(500);
    w.Write("accepted");
    co_return;
  });
  auto reply = test_support::Fetch(server.port(), "GET", "/");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 202);
  EXPECT_EQ(reply->body, "accepted");
  EXPECT_NE(
      log.WaitFor("dropped").find("http: status 500 dropped: the reply's status was already set"),
      std::string::npos);
}

// A server on an event loop of its own, for the cases TestServer hides: listening failures and a
// Shutdown before ListenAndServe.
class OwnLoop {
 public:
  OwnLoop() { loops_.Run(); }
  ~OwnLoop() {
    loops_.Stop();
    loops_.Join();
  }
  template <class T>
  T Run(Awaitable<T> task) {
    auto future = asio::co_spawn(io(), std::move(task), asio::use_future);
    if (future.wait_for(seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish";
      return T{};
    }
    return future.get();
  }
  EventLoops& loops() { return loops_; }
  asio::io_context& io() { return loops_.Loop(0); }

 private:
  EventLoops loops_{1};
};

TEST(ListenTest, ListenerErrorsAreReturned) {
  TestServer occupying(Ok);
  struct Case {
    const char* name;
    std::string addr;
    const char* expected_text;
  };
  const Case cases[] = {
      {"port in use", "127.0.0.1:" + std::to_string(occupying.port()), "address already in use"},
      {"missing port", "127.0.0.1", "missing port in address"},
      {"bad port", "127.0.0.1:99999", "invalid port"},
      {"unknown service", "127.0.0.1:no-such-service", "no-such-service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnLoop loop;
    Server server(loop.loops(), ServerOptions{.addr = c.addr, .handler = Ok});
    Status status = loop.Run(server.ListenAndServe());
    ASSERT_FALSE(status.has_value());
    std::string text = status.error().message();
    for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(text.find(c.expected_text), std::string::npos) << status.error().message();
    EXPECT_TRUE(status.error().message().starts_with("listen tcp " + c.addr))
        << status.error().message();
  }
}

TEST(ListenTest, ShutdownBeforeListenAndServeEndsItAtOnce) {
  OwnLoop loop;
  uint16_t port = test_support::FreePort();
  Server server(loop.loops(),
                ServerOptions{.addr = "127.0.0.1:" + std::to_string(port), .handler = Ok});
  EXPECT_TRUE(loop.Run(server.Shutdown(context::Context::Background())).has_value());
  EXPECT_TRUE(loop.Run(server.ListenAndServe()).has_value());
  EXPECT_EQ(server.port(), 0);
  EXPECT_FALSE(HttpConnection(port).connected());
}

TEST(ListenTest, ListensOnEveryInterfaceOrANamedHost) {
  for (const char* addr : {":0", "localhost:0"}) {
    SCOPED_TRACE(addr);
    OwnLoop loop;
    std::promise<void> listening;
    Server server(loop.loops(), ServerOptions{.addr = addr, .handler = Ok, .on_listening = [&] {
                                                listening.set_value();
                                              }});
    auto served = asio::co_spawn(loop.io(), server.ListenAndServe(), asio::use_future);
    ASSERT_EQ(listening.get_future().wait_for(seconds(10)), std::future_status::ready);
    auto reply = test_support::Fetch(server.port(), "GET", "/");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "ok");
    auto shut = asio::co_spawn(loop.io(), server.Shutdown(context::Context::Background()),
                               asio::use_future);
    EXPECT_TRUE(shut.get().has_value());
    EXPECT_TRUE(served.get().has_value());
  }
}

TEST(ShutdownTest, IdleConnectionsCloseAndServingEnds) {
  TestServer server(Ok);
  HttpConnection idle(server.port());
  ASSERT_TRUE(idle.Send(BuildRequest("GET", "/")));
  ASSERT_TRUE(idle.Read().has_value());

  EXPECT_TRUE(server.Shutdown(seconds(10)).has_value());
  EXPECT_TRUE(idle.ClosedByPeer(seconds(10)));
  auto served = server.ServeResult(seconds(10));
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->has_value());
}

TEST(ShutdownTest, RunningRequestFinishesWithConnectionClose) {
  Gate gate;
  TestServer server(gate.WaitingHandler("finished"));
  uint16_t port = server.port();
  HttpConnection busy(port);
  ASSERT_TRUE(busy.Send(BuildRequest("GET", "/")));
  ASSERT_TRUE(gate.WaitEntered());

  auto shutdown = server.StartShutdown(seconds(10));
  // The listener closes at once: connecting is refused from then on.
  auto deadline = std::chrono::steady_clock::now() + seconds(10);
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    refused = !HttpConnection(port).connected();
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(shutdown.wait_for(milliseconds(50)), std::future_status::timeout);

  gate.release->Cancel();
  auto reply = busy.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "finished");
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_TRUE(busy.ClosedByPeer(seconds(10)));
  ASSERT_EQ(shutdown.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(shutdown.get().has_value());
}

TEST(ShutdownTest, DeadlinePassesWhileARequestRuns) {
  Gate gate;
  TestServer server(gate.WaitingHandler("late"));
  HttpConnection busy(server.port());
  ASSERT_TRUE(busy.Send(BuildRequest("GET", "/")));
  ASSERT_TRUE(gate.WaitEntered());

  Status status = server.Shutdown(milliseconds(100));
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Is(Error::Kind::kDeadlineExceeded));
  EXPECT_EQ(status.error().message(), "context deadline exceeded");

  // Shutdown never interrupts the request itself.
  gate.release->Cancel();
  auto reply = busy.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "late");
}

TEST(ShutdownTest, UnstartedConnectionIsClosedAfterItsGrace) {
  ServerOptions options;
  options.close_unstarted_after = milliseconds(300);
  options.shutdown_poll_max = milliseconds(20);
  TestServer server(Ok, options);
  HttpConnection unstarted(server.port());
  ASSERT_TRUE(unstarted.Send("GET / HTTP/1.1\r\n"));  // header not complete yet

  auto shutdown = server.StartShutdown(seconds(10));
  ASSERT_EQ(shutdown.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(shutdown.get().has_value());
  EXPECT_TRUE(unstarted.ClosedByPeer(seconds(10)));
}

// Past the high-water mark, idle kept-alive connections are closed, those idle longest first, so
// that new clients are served; a connection in the middle of a request never is.
TEST(ConnectionRoomTest, PastTheHighWaterMarkTheLongestIdleClose) {
  Gate gate;
  Handler waiting = gate.WaitingHandler("waited");
  ServerOptions options;
  options.connection_high_water = 4;
  TestServer server(
      [&waiting](ResponseWriter& w, Request& r) -> Awaitable<void> {
        if (r.path == "/wait") co_return co_await waiting(w, r);
        w.Write("ok");
      },
      options);
  HttpConnection busy(server.port());
  ASSERT_TRUE(busy.Send(BuildRequest("GET", "/wait")));
  ASSERT_TRUE(gate.WaitEntered());
  auto ask = [](HttpConnection& conn) {
    if (!conn.Send(BuildRequest("GET", "/"))) return false;
    auto reply = conn.Read();
    return reply.has_value() && reply->body == "ok";
  };
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<HttpConnection>(server.port()));
    ASSERT_TRUE(ask(*idle.back()));
  }
  ASSERT_TRUE(ask(*idle[0]));  // the first is now the one idle for the shortest time

  HttpConnection newcomer(server.port());  // the fifth: past the mark
  EXPECT_TRUE(ask(newcomer));
  // The longest idle goes first. The next one usually goes too (the server makes a little more
  // room than one connection), but on a loaded machine it may not yet count as idle when the
  // newcomer arrives: a connection turns idle just after its reply has left.
  EXPECT_TRUE(idle[1]->ClosedByPeer(seconds(10)));
  EXPECT_TRUE(ask(*idle[0]));
  gate.release->Cancel();
  auto reply = busy.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "waited");
}

// A client socket kept above the descriptor limit that the test sets, so that only the server's
// ends of connections count against it.
class HighClient {
 public:
  explicit HighClient(int number) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fd_ = fd >= 0 ? ::dup3(fd, number, O_CLOEXEC) : -1;
    if (fd >= 0) ::close(fd);
  }
  ~HighClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  HighClient(const HighClient&) = delete;
  HighClient& operator=(const HighClient&) = delete;

  bool valid() const { return fd_ >= 0; }
  // Connects, sends a request and reads the head of its reply.
  bool Get(uint16_t port, milliseconds timeout) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    std::string request = BuildRequest("GET", "/");
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    char head[16] = {};
    return ::recv(fd_, head, sizeof head - 1, 0) > 0 &&
           std::string(head).starts_with("HTTP/1.1 200");
  }
  // Whether the server has closed the connection (checked without waiting; what is left of the
  // reply is read and dropped).
  bool ClosedByPeer() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;
      return n == 0 || errno != EAGAIN;
    }
  }

 private:
  int fd_ = -1;
};

// When accepting fails for want of descriptors, idle connections are closed to make room and
// every new client is served, where the listener used to stall until clients left by themselves.
TEST(ConnectionRoomTest, OutOfDescriptorsIdleConnectionsMakeRoom) {
  TestServer server(Ok);  // its high-water mark, from the limit when it began listening, is far
  // Both event loops have served a connection, so neither opens descriptors of its own later.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(test_support::Fetch(server.port(), "GET", "/"));

  constexpr int kClients = 30;
  constexpr int kFirstClientNumber = 900;
  std::vector<std::unique_ptr<HighClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<HighClient>(kFirstClientNumber + i));
    ASSERT_TRUE(clients.back()->valid());
  }
  // Room for five more descriptors below the limit: the server's ends of five connections.
  int next_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(next_free, 0);
  ::close(next_free);
  ASSERT_LT(next_free + 5, kFirstClientNumber);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(next_free) + 5;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  int served = 0;
  for (auto& client : clients) {
    if (!client->Get(server.port(), seconds(5))) break;
    ++served;
  }
  int closed = 0;
  for (auto& client : clients) closed += client->ClosedByPeer();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(served, kClients) << "a new client was not served";
  EXPECT_GE(closed, kClients - 5) << "idle connections were not closed to make room";
}

}  // namespace
}  // namespace platform::http
