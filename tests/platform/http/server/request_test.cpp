// What handlers receive: the parsed request line and header fields, refusals of malformed
// requests, the header size limit, and request bodies (Content-Length, chunked, 100-continue,
// unread remainders).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/this_coro.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/context/context.h"
#include "platform/http/server.h"
#include "tests/support/http_client.h"
#include "tests/support/test_server.h"

namespace platform::http {
namespace {

using test_support::BuildRequest;
using test_support::HttpConnection;
using test_support::TestServer;

// Describes the request, one item a line, for the test to compare.
Awaitable<void> Describe(ResponseWriter& w, Request& r) {
  // The tests pick items by line index: 0 method, 1 target, 2 raw path, 3 decoded path, 4 raw
  // query, 5 version (11 for HTTP/1.1), 6 header fields, 7 address. A new item has to go at the
  // end or the indexes in the tests must change.
  std::string text = r.method + "\n" + r.target + "\n" + r.raw_path + "\n" + r.path + "\n" +
                     r.raw_query + "\n" + std::to_string(r.version) + "\n";
  // Fields are written in the order in which the container yields them, with names spelt as
  // stored, so that repeats and letter case can be compared.
  for (const auto& [name, value] : r.headers) text += name + "=" + value + ";";
  text += "\n" + (r.remote_ip ? net::FormatIP(*r.remote_ip) : "unknown");
  w.Write(text);
  co_return;
}

// Splits at each line feed and keeps empty pieces, so an empty query still takes up its line and
// later indexes stay put. The result has one piece more than there are line feeds; an empty text
// gives one empty piece.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    // For the last piece `end` is npos, and the count is then so large that substr stops at the
    // end of the text.
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

TEST(RequestLineTest, HandlerSeesTheRequestAsSent) {
  TestServer server(Describe);
  struct Case {
    const char* name;
    const char* request_line;
    const char* method;
    const char* raw_path;
    const char* path;
    const char* raw_query;
    const char* version;
  };
  const Case cases[] = {
      {"origin form", "GET /a/b?x=1&y=2 HTTP/1.1", "GET", "/a/b", "/a/b", "x=1&y=2", "11"},
      {"escapes decoded in path only", "GET /a%2Fb%20c?q=%41 HTTP/1.1", "GET", "/a%2Fb%20c",
       "/a/b c", "q=%41", "11"},
      {"plus stays", "GET /a+b HTTP/1.1", "GET", "/a+b", "/a+b", "", "11"},
      {"lower-case method kept", "get / HTTP/1.1", "get", "/", "/", "", "11"},
      {"unknown method kept", "PROPFIND /x HTTP/1.1", "PROPFIND", "/x", "/x", "", "11"},
      {"absolute form", "GET http://example.com/p?q HTTP/1.1", "GET", "/p", "/p", "q", "11"},
      {"absolute form without path", "GET http://example.com HTTP/1.1", "GET", "/", "/", "", "11"},
      {"asterisk for OPTIONS", "OPTIONS * HTTP/1.1", "OPTIONS", "*", "*", "", "11"},
      {"HTTP/1.0", "GET /old HTTP/1.0", "GET", "/old", "/old", "", "10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(server.port());
    // Host is added to every case, because HTTP/1.1 requests without it are refused before a
    // handler runs.
    ASSERT_TRUE(conn.Send(std::string(c.request_line) + "\r\nHost: h\r\n\r\n"));
    auto reply = conn.Read();
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->status, 200);
    auto lines = Lines(reply->body);
    // Must stop the test on a mismatch, as the indexing below relies on eight lines.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], c.method);
    // The target has no column in the table, so it is cut out of the request line just after the
    // method and one space: for GET the cut starts at index 4. In the absolute form this is the
    // whole URL, while the raw path holds only "/p".
    EXPECT_EQ(lines[1], std::string(c.request_line).substr(lines[0].size() + 1, lines[1].size()));
    EXPECT_EQ(lines[2], c.raw_path);
    EXPECT_EQ(lines[3], c.path);
    EXPECT_EQ(lines[4], c.raw_query);
    EXPECT_EQ(lines[5], c.version);
    // The client connects over loopback, hence this address.
    EXPECT_EQ(lines[7], "127.0.0.1");
  }
}

TEST(RequestLineTest, HeaderFieldsKeepEveryValueInOrder) {
  TestServer server(Describe);
  HttpConnection conn(server.port());
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nx-b:   two  \r\nX-A: 3\r\n\r\n"));
  auto reply = conn.Read();
  ASSERT_TRUE(reply.has_value());
  // The spaces around "two" are gone, x-b keeps its lower case, and the second X-A stays in its
  // own place instead of being joined to the first.
  EXPECT_EQ(Lines(reply->body)[6], "Host=h;X-A=1;x-b=two;X-A=3;");
}

TEST(RequestRefusalTest, MalformedRequestsAreRefusedAndClosed) {
  bool handler_ran = false;
  TestServer server([&](ResponseWriter& w, Request&) -> Awaitable<void> {
    handler_ran = true;
    w.Write("handled");
    co_return;
  });
  struct Case {
    const char* name;
    const char* request;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"garbage", "HELLO\r\n\r\n", 400, "400 Bad Request"},
      {"lines ending in bare LF", "GET / HTTP/1.1\nHost: h\n\n", 400, "400 Bad Request"},
      {"a bare LF after the request line", "GET / HTTP/1.1\nHost: h\r\n\r\n", 400,
       "400 Bad Request"},
      {"a bare LF inside a field value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\nb\r\n\r\n", 400,
       "400 Bad Request"},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", 400, "400 Bad Request"},
      {"invalid escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400, "400 Bad Request"},
      {"truncated escape", "GET /a%4 HTTP/1.1\r\nHost: h\r\n\r\n", 400, "400 Bad Request"},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", 400, "400 Bad Request"},
      {"asterisk outside OPTIONS", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", 400, "400 Bad Request"},
      {"missing Host on 1.1", "GET / HTTP/1.1\r\n\r\n", 400, "400 Bad Request"},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "400 Bad Request"},
      {"bad Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n", 400,
       "400 Bad Request"},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "400 Bad Request"},
      {"unknown transfer coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       501, "Unsupported transfer encoding"},
      {"coding before chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501,
       "Unsupported transfer encoding"},
      {"HTTP/2.0 over HTTP/1", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505,
       "505 HTTP Version Not Supported"},
      {"a bare CR", "GET / HTTP/1.1\rHost: h\r\r", 400, "400 Bad Request"},
      {"a folded field", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n", 400, "400 Bad Request"},
      {"a folded Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n\t1\r\n\r\nx",
       400, "400 Bad Request"},
      {"an escaped NUL in the path", "GET /a%00b HTTP/1.1\r\nHost: h\r\n\r\n", 400,
       "400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(server.port());
    ASSERT_TRUE(conn.Send(c.request));
    auto reply = conn.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(conn.ClosedByPeer(std::chrono::seconds(10)));
  }
  EXPECT_FALSE(handler_ran);
}

// The limit counts the whole header block: request line, fields and the blank line.
std::string RequestWithHeaderBlockOf(size_t total) {
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  // The fixed parts take 32 and 4 bytes, so `total` must be at least 36: the subtraction is
  // unsigned and would wrap below that. A total of 100 gives 64 bytes of padding.
  return start + std::string(total - start.size() - end.size(), 'p') + end;
}

TEST(HeaderLimitTest, DefaultLimitIsExactAndOverIt431) {
  TestServer server(Describe);
  const size_t limit = ServerOptions{}.max_header_bytes;
  // Pins the default at 1052672 bytes, so a changed default is noticed here and not only through
  // the requests below.
  ASSERT_EQ(limit, (1u << 20) + 4096);
  {
    HttpConnection conn(server.port());
    // A block of exactly the limit is accepted.
    ASSERT_TRUE(conn.Send(RequestWithHeaderBlockOf(limit)));
    auto reply = conn.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
  }
  {
    HttpConnection conn(server.port());
    // One byte more is refused, which shows that the limit is inclusive.
    ASSERT_TRUE(conn.Send(RequestWithHeaderBlockOf(limit + 1)));
    auto reply = conn.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 431);
    EXPECT_EQ(reply->reason, "Request Header Fields Too Large");
    EXPECT_EQ(reply->body, "431 Request Header Fields Too Large");
    EXPECT_TRUE(conn.ClosedByPeer(std::chrono::seconds(10)));
  }
}

TEST(HeaderLimitTest, SingleValueAboveSixtyFourKibibytesIsAccepted) {
  std::string seen;
  TestServer server([&](ResponseWriter& w, Request& r) -> Awaitable<void> {
    // Copies the value into a string that outlives the request. The test reads it only after the
    // reply has come in, when the handler has already stored it.
    seen = std::string(r.headers.Get("X-Big"));
    w.WriteHeader(204);
    co_return;
  });
  // 204800 bytes: well over 65536, yet far below the limit for the whole header block.
  std::string big(200 * 1024, 'b');
  auto reply = test_support::Fetch(server.port(), "GET", "/", {{"X-Big", big}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 204);
  EXPECT_EQ(seen, big);
}

// Reads the body in small pieces and answers with it.
Awaitable<void> EchoBody(ResponseWriter& w, Request& r) {
  std::string body;
  // Kept tiny so that a body needs several reads: the 32 bytes of the first case below take at
  // least five.
  char buf[7];
  for (;;) {
    // Three outcomes: an error, a count of zero at the end of the body, or the number of bytes
    // placed in the buffer.
    auto n = co_await r.body->Read(buf);
    if (!n) {
      // The status can still be chosen at this point, because nothing is written until the whole
      // body has been read.
      w.WriteHeader(400);
      w.Write(n.error().message());
      co_return;
    }
    if (*n == 0) break;
    body.append(buf, *n);
  }
  w.Write(body);
}

TEST(RequestBodyTest, FramedBodiesReachTheHandler) {
  TestServer server(EchoBody);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    const char* expected;
  };
  // Chunk sizes are hexadecimal, so the B announces the 11 bytes of "chunked one". The extension
  // after the semicolon and the trailer field must not show up in the body.
  const Case cases[] = {
      {"content length",
       {},
       "hello body, longer than one read",
       "hello body, longer than one read"},
      {"chunked with extension and trailer",
       {{"Transfer-Encoding", "chunked"}},
       "5;ext=1\r\nhello\r\n1\r\n \r\nB\r\nchunked one\r\n0\r\nTrailer: x\r\n\r\n",
       "hello chunked one"},
      {"upper-case chunked", {{"Transfer-Encoding", "Chunked"}}, "3\r\nabc\r\n0\r\n\r\n", "abc"},
  };
  // The cases share a connection, so each body has to be consumed to its last byte: a leftover
  // trailer line would be taken for the next request line.
  HttpConnection conn(server.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn.Send(BuildRequest("POST", "/", c.headers, c.body)));
    auto reply = conn.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, c.expected);
  }
}

TEST(RequestBodyTest, MalformedChunkedBodyFailsTheRead) {
  TestServer server(EchoBody);
  HttpConnection conn(server.port());
  // "zz" is not a hexadecimal size. The header block itself is fine, so the handler does run; its
  // read fails and it answers 400 itself.
  ASSERT_TRUE(conn.Send(
      BuildRequest("POST", "/", {{"Transfer-Encoding", "chunked"}}, "zz\r\nhello\r\n0\r\n\r\n")));
  auto reply = conn.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 400);
}

TEST(RequestBodyTest, ChunkedBodyIsReadAsItArrives) {
  // The handler holds its own reference, so the promise lives for as long as either the handler or
  // the test needs it.
  auto first_piece = std::make_shared<std::promise<std::string>>();
  TestServer server([first_piece](ResponseWriter& w, Request& r) -> Awaitable<void> {
    char buf[64];
    auto n = co_await r.body->Read(buf);
    // Reports the first piece before reading on. If this came after ReadAll, the test would wait
    // for a value while the handler waited for chunks not yet sent.
    first_piece->set_value(n ? std::string(buf, *n) : "error");
    auto rest = co_await ReadAll(*r.body, 1024);
    w.Write(rest ? *rest : "error");
  });
  HttpConnection conn(server.port());
  ASSERT_TRUE(
      conn.Send(BuildRequest("POST", "/", {{"Transfer-Encoding", "chunked"}}, "4\r\nearl\r\n")));
  // The handler has the first chunk while the rest has not been sent.
  auto piece = first_piece->get_future();
  // Waiting with a limit, and stopping on a timeout, keeps the get() below from blocking for ever
  // if the server held the chunk back.
  ASSERT_EQ(piece.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(piece.get(), "earl");
  // "y la" and "te" make up the reply "y late"; "earl" is not in it because the handler's first
  // read had already taken it.
  ASSERT_TRUE(conn.Send("4\r\ny la\r\n2\r\nte\r\n0\r\n\r\n"));
  auto reply = conn.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "y late");
}

TEST(RequestBodyTest, ContinueIsSentOnlyWhenTheHandlerReads) {
  TestServer server([](ResponseWriter& w, Request& r) -> Awaitable<void> {
    if (r.path == "/read") {
      auto body = co_await ReadAll(*r.body, 1024);
      w.Write(body ? *body : "error");
    } else {
      w.WriteHeader(403);
    }
  });
  {
    HttpConnection conn(server.port());
    ASSERT_TRUE(
        conn.Send("POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n"
                  "Expect: 100-continue\r\n\r\n"));
    // The interim reply is read before any body byte goes out, so it can only have been caused by
    // the handler starting to read, not by the body's arrival.
    auto interim = conn.Read();
    ASSERT_TRUE(interim.has_value());
    EXPECT_EQ(interim->status, 100);
    EXPECT_EQ(interim->reason, "Continue");
    ASSERT_TRUE(conn.Send("hello"));
    auto reply = conn.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "hello");
  }
  {
    // Refused without reading: no 100, and the connection closes since the body's fate is unknown.
    HttpConnection conn(server.port());
    ASSERT_TRUE(
        conn.Send("POST /refuse HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n"
                  "Expect: 100-continue\r\n\r\n"));
    // The first reply to arrive is already the 403, which shows that no 100 went ahead of it.
    auto reply = conn.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 403);
    EXPECT_EQ(reply->Header("Connection"), "close");
  }
}

TEST(RequestBodyTest, UnreadBodyIsDrainedOrTheConnectionCloses) {
  TestServer server(Describe);  // never reads the body
  {
    HttpConnection conn(server.port());
    // The first body is 102400 bytes that no handler reads, and the second is chunked. The server
    // must skip each one exactly to find the next request line in the same stream.
    std::string batch = BuildRequest("POST", "/first", {}, std::string(100 * 1024, 'x')) +
                        BuildRequest("POST", "/second", {{"Transfer-Encoding", "chunked"}},
                                     "3\r\nabc\r\n0\r\n\r\n") +
                        BuildRequest("GET", "/third");
    ASSERT_TRUE(conn.Send(batch));
    for (const char* path : {"/first", "/second", "/third"}) {
      auto reply = conn.Read();
      ASSERT_TRUE(reply.has_value()) << path;
      EXPECT_EQ(Lines(reply->body)[3], path);
      // No Connection header means that the connection was kept.
      EXPECT_FALSE(reply->Header("Connection").has_value());
    }
  }
  {
    // Too much to drain: the reply says so and the connection ends.
    HttpConnection conn(server.port());
    // Declares ten million bytes and sends four. The reply has to come without waiting for the
    // rest.
    ASSERT_TRUE(conn.Send("POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 10000000\r\n\r\nsome"));
    auto reply = conn.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(conn.ClosedByPeer(std::chrono::seconds(10)));
  }
}

// Chunked framing that never ends (a chunk-size line, its extension, the trailer section) is not
// body, and is bounded: the read fails or the drain gives up, and the connection closes after a
// little of it, where without the bound the server would buffer all it is sent.
TEST(RequestBodyTest, EndlessChunkFramingClosesTheConnection) {
  TestServer server([](ResponseWriter& w, Request& r) -> Awaitable<void> {
    if (r.path == "/read") {
      auto body = co_await ReadAll(*r.body, 1 << 20);
      w.WriteHeader(body ? 200 : 400);
      co_return;
    }
    w.WriteHeader(204);  // answers without reading: the connection drains the body
  });
  const std::string kHead = "HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string first;   // after the request head
    std::string filler;  // then this, again and again
  };
  const Case cases[] = {
      {"an endless chunk extension", "1;", std::string(4096, 'a')},
      {"an endless run of zeros as the size", "", std::string(4096, '0')},
      {"endless spaces after the size", "1", std::string(4096, ' ')},
      {"an endless trailer value", "0\r\nX-T: ", std::string(4096, 'v')},
      {"endless trailer lines", "0\r\n",
       [] {
         std::string lines;
         while (lines.size() < 4096) lines += "X-T: v\r\n";
         return lines;
       }()},
  };
  constexpr size_t kGiveUpAfter = 64 << 20;  // far beyond what the server may hold
  for (const char* path : {"/read", "/drain"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      HttpConnection conn(server.port());
      timeval send_timeout{.tv_sec = 5, .tv_usec = 0};  // a server that stops reading fails a send
      ASSERT_EQ(
          ::setsockopt(conn.fd(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout), 0);
      ASSERT_TRUE(conn.Send("POST " + std::string(path) + " " + kHead + c.first));
      size_t sent = 0;
      while (sent < kGiveUpAfter && conn.Send(c.filler)) sent += c.filler.size();
      EXPECT_LT(sent, kGiveUpAfter) << "the server read on";
      auto reply = conn.Read();
      if (reply) {
        EXPECT_EQ(reply->status, std::string(path) == "/read" ? 400 : 204);
      }
      EXPECT_TRUE(conn.ClosedByPeer(std::chrono::seconds(10)));
    }
  }
}

// A chunk-size line with extensions up to the bound, and trailers up to the header limit, are
// still read as before.
TEST(RequestBodyTest, LongChunkExtensionsAndTrailersWithinTheBoundsAreRead) {
  TestServer server(EchoBody);
  // Together with the semicolon this is 4001 bytes on one chunk-size line.
  std::string extension = ";" + std::string(4000, 'e');
  // 524288 bytes in a single trailer field, about half of the default header limit.
  std::string trailer = "X-T: " + std::string(512 * 1024, 't') + "\r\n";
  HttpConnection conn(server.port());
  ASSERT_TRUE(conn.Send(BuildRequest("POST", "/", {{"Transfer-Encoding", "chunked"}},
                                     "3" + extension + "\r\nabc\r\n0\r\n" + trailer + "\r\n")));
  auto reply = conn.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  // Neither the extension nor the trailer may leak into what the handler reads.
  EXPECT_EQ(reply->body, "abc");
}

}  // namespace
}  // namespace platform::http

namespace platform::http {
namespace {

using namespace std::chrono_literals;

// Reads the whole body and answers what became of the read: the body, or the error and whether
// the request's context had ended by then.
Awaitable<void> ReadToEndOrSay(ResponseWriter& w, Request& r) {
  auto body = co_await ReadAll(*r.body, 1 << 20);
  if (body) {
    w.Write(*body);
    co_return;
  }
  w.WriteHeader(400);
  w.Write(body.error().message() + (r.ctx->Done() ? " (context ended)" : ""));
}

// A body that stops coming fails the handler's read after the time-out between bytes, or after
// the body's whole time-out, or when the request's context ends, whichever comes first; the
// reply then closes the connection, since the stream is left in the middle of a body.
TEST(RequestBodyTest, StalledBodiesFailTheReadAndCloseTheConnection) {
  struct Case {
    const char* name;
    std::chrono::milliseconds idle, total, deadline;  // deadline 0: none
    std::string expected;
  };
  const Case cases[] = {
      {"no byte for the idle time-out", 300ms, 60s, 0ms, "http: request body time-out"},
      {"a trickle past the whole time-out", 10s, 600ms, 0ms, "http: request body time-out"},
      {"the request's deadline first", 10s, 60s, 300ms,
       "http: read request body: context deadline exceeded (context ended)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.body_idle_timeout = c.idle;
    options.read_body_timeout = c.total;
    std::chrono::milliseconds deadline = c.deadline;
    TestServer server(
        [deadline](ResponseWriter& w, Request& r) -> Awaitable<void> {
          if (deadline.count() > 0) {
            r.ctx =
                context::Context::WithTimeout(r.ctx, deadline, co_await asio::this_coro::executor);
          }
          co_await ReadToEndOrSay(w, r);
        },
        options);
    HttpConnection conn(server.port());
    ASSERT_TRUE(conn.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nab"));
    // A byte every 100 ms: never idle for long, but never done either.
    std::optional<test_support::HttpResponse> reply;
    for (int i = 0; i < 100 && !reply; ++i) {
      reply = conn.Read(false, 100ms);
      if (!reply && conn.bytes_received() == 0 && c.idle > 1s) conn.Send("c");
    }
    ASSERT_TRUE(reply) << "the read was not cut";
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, c.expected);
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(conn.ClosedByPeer(5s));
  }
}

// The unread rest of a body is drained after the reply for a short while only: a client that
// declared a body and stalls is closed, not waited for.
TEST(RequestBodyTest, DrainAfterTheReplyHasItsOwnLimit) {
  ServerOptions options;
  options.drain_timeout = 200ms;
  TestServer server(
      [](ResponseWriter& w, Request&) -> Awaitable<void> {
        w.Write("ok");
        co_return;
      },
      options);
  HttpConnection conn(server.port());
  ASSERT_TRUE(conn.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nab"));
  auto reply = conn.Read(false, 5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ok");
  EXPECT_TRUE(conn.ClosedByPeer(5s)) << "the drain waits on a stalled body";
}

// Past the header budget the connection whose header would pass it gets 431 and is closed, and
// the refusal is counted; small headers (within the unbudgeted first 16 KiB) are never refused,
// and what a refused or finished header took is given back.
TEST(HeaderLimitTest, HeaderBudgetRefusesTheHeaderThatWouldPassIt) {
  ServerOptions options;
  options.header_budget_bytes = 256 * 1024;
  TestServer server(Describe, options);
  const std::string big_head = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: ";
  HttpConnection holder(server.port());  // takes most of the budget and keeps it
  ASSERT_TRUE(holder.Send(big_head + std::string(200 * 1024, 'a')));
  // Sent is not read: on a busy machine the server may read a later client's header first, and
  // the holder would then be the one refused. Go on once the server holds the holder's bytes.
  for (int i = 0; i < 2000 && server.server().HeaderBudgetBytesInUse() < 150 * 1024; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(server.server().HeaderBudgetBytesInUse(), 150u * 1024);
  auto small = test_support::Fetch(server.port(), "GET", "/");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200) << "a small header was refused";
  std::optional<test_support::HttpResponse> refused;
  for (int i = 0; i < 50 && !(refused && refused->status == 431); ++i) {
    HttpConnection second(server.port());
    second.Send(big_head + std::string(200 * 1024, 'b') + "\r\n\r\n");
    refused = second.Read(false, 5s);
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 431);
  EXPECT_GE(server.server().HeaderBudgetRefusals(), 1u);
  // Once the holder finishes (or leaves), its share comes back.
  ASSERT_TRUE(holder.Send("\r\n\r\n"));
  auto held = holder.Read(false, 5s);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 200);
  HttpConnection third(server.port());
  ASSERT_TRUE(third.Send(big_head + std::string(200 * 1024, 'c') + "\r\n\r\n"));
  auto served = third.Read(false, 5s);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
}

// A reply the client never reads: once the kernel takes nothing of it for the write time-out,
// the connection is closed, and the handler's flush fails instead of waiting for ever.
TEST(ReplyTimeoutTest, ReplyTheClientNeverReadsEndsTheConnection) {
  ServerOptions options;
  options.write_timeout = 300ms;
  auto flushed = std::make_shared<std::promise<bool>>();
  TestServer server(
      [flushed](ResponseWriter& w, Request&) -> Awaitable<void> {
        std::string chunk(1 << 20, 'x');
        bool ok = true;
        for (int i = 0; i < 64 && ok; ++i) {
          w.Write(chunk);
          ok = static_cast<bool>(co_await w.Flush());
        }
        flushed->set_value(ok);
      },
      options);
  HttpConnection conn(server.port());
  int small = 4096;
  setsockopt(conn.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(conn.Send(BuildRequest("GET", "/")));
  auto result = flushed->get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "the write waits for ever";
  EXPECT_FALSE(result.get());
}

}  // namespace
}  // namespace platform::http
