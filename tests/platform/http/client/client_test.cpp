// The outgoing client against real loopback servers: plain and TLS, replies scripted byte for
// byte, a server that never answers, a certificate for another name.
#include "platform/http/client/client.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "platform/http/client/url.h"
#include "tests/support/test_ca.h"

namespace platform::http::client {
namespace {

using tcp = asio::ip::tcp;
namespace ssl = asio::ssl;
using namespace std::chrono_literals;

// Accepts connections on 127.0.0.1, reads one request from each and writes `reply`, or holds
// the connection without answering when `reply` is empty. With a certificate, speaks TLS.
class ScriptedServer {
 public:
  // Port 0 lets the kernel pick a free port, which port() reports afterwards. The acceptor is
  // bound and listening before the body runs, so a client may connect as soon as the constructor
  // returns. `ca` is read only here and may be destroyed earlier than the server.
  explicit ScriptedServer(std::string reply, const test_support::TestCa* ca = nullptr)
      : reply_(std::move(reply)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // An engaged `tls_` is what makes Serve do a handshake; without a certificate it stays empty
    // and the same code speaks plain TCP.
    if (ca != nullptr) {
      tls_.emplace(ssl::context::tls_server);
      tls_->use_certificate_chain_file(ca->cert_file());
      tls_->use_private_key_file(ca->key_file(), ssl::context::pem);
    }
    // Accept is spawned before the thread starts, so run() finds work and does not return at once.
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return even with an accept or the one-hour hold still pending. The join
  // must follow before any member goes away, because the loop thread uses them all.
  ~ScriptedServer() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Returns a copy made under the lock, as the loop thread may append while a test is reading.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // as_tuple delivers errors as values instead of exceptions, so a failed accept ends the loop
  // quietly. Each connection gets a coroutine of its own; one that is held open does not keep
  // later ones from being accepted.
  Awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Serve takes the pointer by value, so its coroutine frame keeps the socket alive after
      // `conn` leaves scope here.
      auto conn = std::make_shared<tcp::socket>(std::move(socket));
      asio::co_spawn(io_, Serve(conn), asio::detached);
    }
  }
  // Works on a bare socket and on a TLS stream alike. Any read error ends the exchange before the
  // request is recorded, so requests() holds complete requests only.
  template <class Stream>
  Awaitable<void> Talk(Stream& stream) {
    std::string data;
    // `n` counts the bytes up to and including the blank line, but `data` may already hold part of
    // the body behind it.
    auto [ec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(data), "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    size_t length = 0;
    // The name, colon and space take 16 characters, and stoul stops at the carriage return. With
    // no such header the length stays 0 and the request ends at the blank line.
    if (auto at = data.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(data.substr(at + 16));
    }
    // The target is the total size: for a 7-byte body, reading goes on until `data` holds n + 7
    // bytes, whether the body came with the headers or later.
    while (data.size() < n + length) {
      char chunk[4096];
      auto [rec, got] =
          co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      data.append(chunk, got);
    }
    {
      // Recorded before any reply goes out, so a client that has its answer finds its request in
      // requests(), and a test can wait for a request that is never answered.
      std::lock_guard lock(mu_);
      requests_.push_back(data);
    }
    if (reply_.empty()) {
      // Waiting keeps the connection open. Returning instead would close it, and the client would
      // see an end of stream rather than silence.
      asio::steady_timer hold(io_, 1h);
      co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    // The write result is ignored because a client may stop reading early. Returning afterwards
    // closes the socket, which is what ends a reply sent without a length.
    co_await asio::async_write(stream, asio::buffer(reply_), asio::as_tuple(asio::use_awaitable));
  }
  Awaitable<void> Serve(std::shared_ptr<tcp::socket> socket) {
    if (!tls_) {
      co_await Talk(*socket);
      co_return;
    }
    // The stream only refers to the socket; the shared pointer held by this coroutine owns it.
    ssl::stream<tcp::socket&> stream(*socket, *tls_);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server,
                                                asio::as_tuple(asio::use_awaitable));
    // A client that rejects the certificate breaks the handshake, so its connection leaves no
    // entry in requests().
    if (!ec) co_await Talk(stream);
  }

  std::string reply_;
  // Declared before the acceptor, which is constructed from it; members are initialised in
  // declaration order.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<ssl::context> tls_;
  std::thread thread_;
  // Guards `requests_`, the state shared by the loop thread and the test thread.
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

// Runs one Send on a loop of its own and waits for it.
SendResult<Response> SendOnce(const Client& client, const Request& request,
                              context::Context::Ptr ctx = context::Context::Background()) {
  asio::io_context io;
  // The cast lets callers pass a const Client; the objects behind it come from MakeClient and are
  // not const themselves.
  auto done = asio::co_spawn(io, const_cast<Client&>(client).Send(ctx, request), asio::use_future);
  // Returns once the loop has no work left; get() then yields the result or rethrows what escaped
  // the coroutine.
  io.run();
  return done.get();
}

Request To(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

ClientOptions Options(std::chrono::milliseconds timeout, size_t max_reply_body = 4096,
                      std::string ca_file = {}) {
  ClientOptions options;
  options.timeout = timeout;
  options.max_reply_body = max_reply_body;
  options.ca_file = std::move(ca_file);
  return options;
}

std::shared_ptr<Client> MakeClient(ClientOptions options = {}) {
  auto client = Client::Create(std::move(options));
  // A fatal ASSERT cannot be used here, since it returns void from a function that has a value to
  // return.
  EXPECT_TRUE(client.has_value()) << client.error().message();
  return *client;
}

TEST(ParseUrlTest, AcceptsHttpAndHttpsForms) {
  struct Case {
    const char* text;
    bool tls;
    const char* host;
    uint16_t port;
    const char* target;
    const char* host_header;
  };
  // Scheme and host are lowered, the fragment is dropped, and a bare query gets a "/" in front.
  // The Host header names the port only when it is not the scheme's default, and it keeps the IPv6
  // brackets that `host` loses.
  const Case cases[] = {
      {"http://example.com", false, "example.com", 80, "/", "example.com"},
      {"HTTPS://Hooks.Example.com/in?a=1#frag", true, "hooks.example.com", 443, "/in?a=1",
       "hooks.example.com"},
      {"http://127.0.0.1:8081/x", false, "127.0.0.1", 8081, "/x", "127.0.0.1:8081"},
      {"https://[::1]:8443/", true, "::1", 8443, "/", "[::1]:8443"},
      {"http://h?q", false, "h", 80, "/?q", "h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseUrl(c.text);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->tls, c.tls);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->HostHeader(), c.host_header);
  }
}

TEST(ParseUrlTest, RefusesWhatCannotBeSentSafely) {
  // Among these, 70000 exceeds the 16-bit port range, and the line break would otherwise let a URL
  // add a header line of its own.
  for (const char* text : {"ftp://h/", "h/path", "http://", "http://user:pw@h/", "http://h:0/",
                           "http://h:70000/", "http://h:/", "http://a b/", "http://h/\r\nX: y",
                           "http://[::1/", "http://[nothex]/", "http://bad%host/"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseUrl(text).has_value());
  }
}

TEST(ClientTest, PostsTheRequestAndReadsTheStatusAndBody) {
  ScriptedServer server("HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nhello");
  auto client = MakeClient();
  Request request = To("http://127.0.0.1:" + std::to_string(server.port()) + "/hook?x=1");
  // Host and Content-Length are not set here, so finding them in the request below shows that the
  // client adds them. The body is 7 bytes long.
  request.headers = {{"webhook-id", "msg_1"}, {"Content-Type", "application/json"}};
  request.body = R"({"a":1})";
  auto reply = SendOnce(*client, request);
  ASSERT_TRUE(reply.has_value()) << reply.error().error.message();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, "hello");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with("POST /hook?x=1 HTTP/1.1\r\n")) << seen[0];
  EXPECT_NE(seen[0].find("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(seen[0].find("webhook-id: msg_1\r\n"), std::string::npos);
  EXPECT_NE(seen[0].find("Content-Length: 7\r\n"), std::string::npos);
  EXPECT_TRUE(seen[0].ends_with("\r\n\r\n{\"a\":1}"));
}

TEST(ClientTest, ReturnsRedirectsAndErrorsWithoutFollowingThem) {
  struct Case {
    std::string reply;
    int status;
  };
  // The Location points at port 1, not at this server, so the request count alone would not reveal
  // a followed redirect; the 302 coming back does.
  const Case cases[] = {
      {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n", 302},
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 3\r\n\r\nbad", 500},
      // No length: the body runs to the end of the connection.
      {"HTTP/1.0 200 OK\r\n\r\nuntil close", 200},
  };
  auto client = MakeClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    ScriptedServer server(c.reply);
    auto reply = SendOnce(*client, To("http://127.0.0.1:" + std::to_string(server.port())));
    ASSERT_TRUE(reply.has_value()) << reply.error().error.message();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(ClientTest, ReadsALargeReplyOnlyUpToTheLimit) {
  std::string big(100000, 'x');
  ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) +
                        "\r\n\r\n" + big);
  // The limit of 16 bytes cuts the 100000-byte body short, yet the exchange still counts as a
  // success with its status intact.
  auto client = MakeClient(Options(10s, 16));
  auto reply = SendOnce(*client, To("http://127.0.0.1:" + std::to_string(server.port())));
  ASSERT_TRUE(reply.has_value()) << reply.error().error.message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_LE(reply->body.size(), 16u);
}

TEST(ClientTest, ClassifiesFailures) {
  // The short time-out keeps the silent server's case quick.
  auto client = MakeClient(Options(300ms));
  ScriptedServer silent("");
  ScriptedServer garbage("SSH-2.0-not-http\r\n\r\n");
  // Takes a port from the kernel and releases it when the lambda returns, so nothing listens
  // there. Both servers already hold their ports by then, so it cannot be one of theirs.
  uint16_t closed_port = [] {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
  }();
  struct Case {
    std::string url;
    FailureReason reason;
  };
  const Case cases[] = {
      {"gopher://127.0.0.1/", FailureReason::kUrl},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/", FailureReason::kConnect},
      {"http://127.0.0.1:" + std::to_string(silent.port()) + "/", FailureReason::kTimeout},
      {"http://127.0.0.1:" + std::to_string(garbage.port()) + "/", FailureReason::kProtocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto reply = SendOnce(*client, To(c.url));
    ASSERT_FALSE(reply.has_value());
    // Comparing names rather than enum values makes a mismatch readable in the test output.
    EXPECT_EQ(FailureReasonName(reply.error().reason), std::string(FailureReasonName(c.reason)))
        << reply.error().error.message();
  }
}

TEST(ClientTest, ACancelledContextAbandonsTheExchange) {
  ScriptedServer silent("");
  auto client = MakeClient();  // the 10-second time-out: only the cancel can end it early
  auto ctx = context::Context::WithCancel(context::Context::Background());
  // Waits until the server has recorded the request, so the cancel lands while the client is
  // awaiting the reply and not before it has connected.
  std::thread canceller([&] {
    while (silent.requests().empty()) std::this_thread::sleep_for(5ms);
    ctx->Cancel();
  });
  auto reply = SendOnce(*client, To("http://127.0.0.1:" + std::to_string(silent.port())), ctx);
  // Must come before the assertions: a fatal one leaves the test, and destroying a thread that is
  // still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().error.Is(Error::Kind::kCanceled)) << reply.error().error.message();
}

TEST(ClientTest, HttpsVerifiesTheChainAndTheHostName) {
  test_support::TestCa ca({"DNS:localhost"});
  ASSERT_TRUE(ca.ok());
  ScriptedServer server("HTTP/1.1 204 No Content\r\n\r\n", &ca);
  std::string port = std::to_string(server.port());
  auto trusting = MakeClient(Options(10s, 4096, ca.ca_file()));
  auto system_store = MakeClient();

  // The accepted exchange comes first and proves that the server and its certificate work, so the
  // refusals below are due to verification.
  auto ok = SendOnce(*trusting, To("https://localhost:" + port + "/"));
  ASSERT_TRUE(ok.has_value()) << ok.error().error.message();
  EXPECT_EQ(ok->status, 204);

  struct Case {
    const char* name;
    const Client* client;
    std::string url;
  };
  // Each case breaks one check alone: the first trusts the CA but uses an address the certificate
  // lacks, the second uses the right name without trusting the CA.
  const Case refused[] = {
      {"a name the certificate does not carry", trusting.get(), "https://127.0.0.1:" + port + "/"},
      {"a CA the system store does not know", system_store.get(),
       "https://localhost:" + port + "/"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto reply = SendOnce(*c.client, To(c.url));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().reason, FailureReason::kTls) << reply.error().error.message();
  }
  EXPECT_EQ(server.requests().size(), 1u);  // only the verified exchange got as far as a request
}

TEST(ClientTest, CreateRefusesAnUnreadableCaFile) {
  // The file is checked at creation, before any request, and the error has to name the path.
  auto client = Client::Create(Options(10s, 4096, "/nonexistent/ca.pem"));
  ASSERT_FALSE(client.has_value());
  EXPECT_NE(client.error().message().find("/nonexistent/ca.pem"), std::string::npos);
}

}  // namespace
}  // namespace platform::http::client
