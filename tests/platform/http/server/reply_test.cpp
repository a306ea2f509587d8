// Reply framing over real sockets: status lines, Content-Length against chunked encoding, HEAD,
// bodiless statuses, content sniffing, Date, keep-alive and pipelining.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "tests/support/http_client.h"
#include "tests/support/test_server.h"

namespace platform::http {
namespace {

using test_support::BuildRequest;
using test_support::HttpConnection;
using test_support::TestServer;

// Answers by the path: each route is one kind of reply.
Awaitable<void> Replies(ResponseWriter& w, Request& r) {
  // Returning without a write is still a complete reply: the table expects status 200,
  // Content-Length 0 and no Content-Type, as there are no bytes to sniff.
  if (r.path == "/empty") co_return;
  if (r.path == "/text") {
    w.Write("hello, world");
  } else if (r.path == "/html") {
    w.Write("<!DOCTYPE html><html><body>hi</body></html>");
  } else if (r.path == "/typed") {
    w.Header().Set("Content-Type", "application/json");
    w.Write("{}");
  } else if (r.path == "/untyped") {
    // A field set to the empty string differs from a field never set: here the reply carries no
    // Content-Type at all, while /text, which sets none, gets a sniffed one.
    w.Header().Set("Content-Type", "");
    w.Write("plain");
  } else if (r.path == "/flushed") {
    w.Write("first,");
    // The flush sends the reply's start before the total length is known, so no Content-Length can
    // be given. An HTTP/1.1 client gets chunks instead, and an HTTP/1.0 client finds the end by
    // the close.
    auto flushed = co_await w.Flush();
    EXPECT_TRUE(flushed.has_value());
    w.Write("second");
  } else if (r.path == "/declared") {
    // A streamed body of a length the handler declares stays unchunked.
    w.Header().Set("Content-Length", "10");
    // Five bytes go before the flush and five after it; together they must make up the 10 declared
    // above.
    w.Write("01234");
    auto flushed = co_await w.Flush();
    EXPECT_TRUE(flushed.has_value());
    w.Write("56789");
  } else if (r.path == "/204" || r.path == "/304") {
    // The length and the body are given on purpose: neither status may carry a body, so the table
    // expects both the header and the text to be dropped.
    w.Header().Set("Content-Length", "5");
    w.WriteHeader(std::stoi(r.path.substr(1)));
    w.Write("ignored");
  } else if (r.path == "/teapot") {
    w.WriteHeader(418);
    w.Write("short and stout");
  } else if (r.path.starts_with("/echo")) {
    w.Header().Set("Content-Type", "text/plain");
    // Shows the decoded path beside the raw one, so "/echo/%41%2Fb?x=%20" answers "GET /echo/A/b
    // /echo/%41%2Fb ?x=%20": escapes are decoded in the path and left alone in the query.
    w.Write(r.method + " " + r.path + " " + r.raw_path + " ?" + r.raw_query);
  }
}

class ReplyTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test talks to a server of its own.
  TestServer server_{Replies};
};

TEST_F(ReplyTest, FramesEachKindOfReply) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    int status;
    const char* reason;
    const char* body;
    const char* content_length;  // nullptr: the header must be absent
    bool chunked;
    const char* content_type;  // nullptr: the header must be absent
  };
  const Case cases[] = {
      {"nothing written", "GET", "/empty", 200, "OK", "", "0", false, nullptr},
      {"plain text sniffed", "GET", "/text", 200, "OK", "hello, world", "12", false,
       "text/plain; charset=utf-8"},
      {"html sniffed", "GET", "/html", 200, "OK", "<!DOCTYPE html><html><body>hi</body></html>",
       "43", false, "text/html; charset=utf-8"},
      {"type kept", "GET", "/typed", 200, "OK", "{}", "2", false, "application/json"},
      {"empty type suppresses sniffing", "GET", "/untyped", 200, "OK", "plain", "5", false,
       nullptr},
      {"flush switches to chunked", "GET", "/flushed", 200, "OK", "first,second", nullptr, true,
       "text/plain; charset=utf-8"},
      {"declared length streams unchunked", "GET", "/declared", 200, "OK", "0123456789", "10",
       false, "text/plain; charset=utf-8"},
      {"204 has no body", "GET", "/204", 204, "No Content", "", nullptr, false, nullptr},
      {"304 has no body", "GET", "/304", 304, "Not Modified", "", nullptr, false, nullptr},
      {"reason phrase", "GET", "/teapot", 418, "I'm a teapot", "short and stout", "15", false,
       "text/plain; charset=utf-8"},
      {"HEAD keeps the GET length", "HEAD", "/text", 200, "OK", "", "12", false,
       "text/plain; charset=utf-8"},
      {"HEAD of a flushed reply", "HEAD", "/flushed", 200, "OK", "", nullptr, false,
       "text/plain; charset=utf-8"},
  };
  // One connection serves all the cases, which makes framing errors visible: a stray body byte
  // after a 204 or a HEAD reply would be read as the start of the next reply.
  HttpConnection conn(server_.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn.Send(BuildRequest(c.method, c.target)));
    // The reader has to be told that this answers a HEAD: the header says 12 bytes, yet none
    // follow.
    auto reply = conn.Read(std::string(c.method) == "HEAD");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->reason, c.reason);
    EXPECT_EQ(reply->body, c.body);
    // Comparing optionals separates an absent header (nullopt) from one that is present with an
    // empty value.
    EXPECT_EQ(reply->Header("Content-Length"),
              c.content_length ? std::optional<std::string>(c.content_length) : std::nullopt);
    EXPECT_EQ(reply->chunked, c.chunked);
    EXPECT_EQ(reply->Header("Content-Type"),
              c.content_type ? std::optional<std::string>(c.content_type) : std::nullopt);
    // The time itself varies from run to run, so the test looks only at the ending; a missing Date
    // becomes "" and fails.
    EXPECT_TRUE(reply->Header("Date").value_or("").ends_with(" GMT"));
    EXPECT_FALSE(reply->Header("Connection").has_value());
  }
}

TEST_F(ReplyTest, PipelinedRequestsAreAnsweredInOrder) {
  HttpConnection conn(server_.port());
  std::string batch;
  const char* paths[] = {"/echo?a=1", "/text", "/flushed", "/echo/%41%2Fb?x=%20"};
  // All four requests are written before the first reply is read. The chunked reply in third place
  // must end exactly, or the fourth could not be parsed.
  for (const char* p : paths) batch += BuildRequest("GET", p);
  ASSERT_TRUE(conn.Send(batch));
  const char* expected[] = {"GET /echo /echo ?a=1", "hello, world", "first,second",
                            "GET /echo/A/b /echo/%41%2Fb ?x=%20"};
  for (const char* body : expected) {
    auto reply = conn.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, body);
  }
}

TEST_F(ReplyTest, ConcurrentConnectionsEachGetTheirOwnReplies) {
  constexpr int kClients = 8;
  constexpr int kRequests = 40;
  std::vector<std::thread> clients;
  std::atomic<int> mismatches{0};
  for (int c = 0; c < kClients; ++c) {
    // The client number is captured by value because the loop goes on changing it; the rest is
    // captured by reference, which holds since the threads are joined before those variables go
    // away.
    clients.emplace_back([&, c] {
      HttpConnection conn(server_.port());
      for (int i = 0; i < kRequests; ++i) {
        std::string query = "c=" + std::to_string(c) + "&i=" + std::to_string(i);
        // A failed send becomes nullopt and counts as a mismatch, the same as a failed read.
        auto reply = conn.Send(BuildRequest("GET", "/echo?" + query)) ? conn.Read() : std::nullopt;
        // Client 3's request 7 expects "?c=3&i=7", so a reply that went to another connection or
        // came out of order cannot match.
        if (!reply || reply->body != "GET /echo /echo ?" + query) ++mismatches;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(ReplyTest, ConnectionPersistenceFollowsVersionAndHeader) {
  struct Case {
    const char* name;
    const char* request;
    const char* connection_header;  // in the reply; nullptr when absent
    bool stays_open;
  };
  const Case cases[] = {
      {"1.1 default", "GET /text HTTP/1.1\r\nHost: x\r\n\r\n", nullptr, true},
      {"1.1 close", "GET /text HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "close", false},
      {"1.0 default", "GET /text HTTP/1.0\r\n\r\n", nullptr, false},
      {"1.0 keep-alive", "GET /text HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens its own connection, since two of them end with the server closing it.
    HttpConnection conn(server_.port());
    ASSERT_TRUE(conn.Send(c.request));
    auto reply = conn.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "hello, world");
    EXPECT_EQ(reply->Header("Connection"),
              c.connection_header ? std::optional<std::string>(c.connection_header) : std::nullopt);
    if (c.stays_open) {
      // A second exchange on the same connection proves that it stayed open; the header alone
      // would not.
      ASSERT_TRUE(conn.Send(BuildRequest("GET", "/empty")));
      auto second = conn.Read();
      ASSERT_TRUE(second.has_value());
      EXPECT_EQ(second->status, 200);
    } else {
      EXPECT_TRUE(conn.ClosedByPeer(std::chrono::seconds(10)));
    }
  }
}

TEST_F(ReplyTest, Http10FlushedReplyIsDelimitedByClose) {
  HttpConnection conn(server_.port());
  // The client asks for keep-alive, but HTTP/1.0 has no chunked encoding and the flush left the
  // length unknown, so only the end of the connection can mark the end of the body.
  ASSERT_TRUE(conn.Send("GET /flushed HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto reply = conn.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->chunked);
  EXPECT_FALSE(reply->Header("Content-Length").has_value());
  EXPECT_EQ(reply->body, "first,second");
}

}  // namespace
}  // namespace platform::http
