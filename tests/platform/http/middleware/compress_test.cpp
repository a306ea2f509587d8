#include "platform/http/middleware/compress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "platform/http/middleware/encoder_pool.h"
#include "tests/support/http_client.h"
#include "tests/support/response_recorder.h"
#include "tests/support/run_to_end.h"
#include "tests/support/test_server.h"

namespace platform::http::middleware {
namespace {

using test_support::ResponseRecorder;
using test_support::RunToEnd;

// Bytes that barely compress, so that the output runs past the encoder's buffer.
std::string NoisyText(size_t n) {
  std::string out(n, '\0');
  // A fixed seed gives the same text on each call, and a shorter text is a prefix of a longer one.
  uint32_t x = 12345;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    // The low bits of this kind of generator repeat after a short cycle, so the letter is taken
    // from the high ones. One letter of 26 carries about 4.7 bits, so the text can still shrink to
    // roughly 60% of its size.
    c = static_cast<char>('a' + (x >> 16) % 26);
  }
  return out;
}

// A reply set up by the handler: headers first, then the status, then the body in pieces.
struct Reply {
  std::vector<std::pair<std::string, std::string>> headers;
  int status = 200;
  std::string body;
};

Handler Answer(Reply reply) {
  // The reply is copied into the closure, not into the coroutine's own frame, so the handler must
  // stay alive until the coroutine has finished.
  return [reply](ResponseWriter& w, Request&) -> Awaitable<void> {
    for (const auto& [n, v] : reply.headers) w.Header().Add(n, v);
    w.WriteHeader(reply.status);
    // A body of 100000 bytes goes out as 14 pieces of 7000 and one of 2000. An empty body causes
    // no Write at all, which leaves the stage to produce a valid empty stream by itself.
    for (size_t i = 0; i < reply.body.size(); i += 7000) w.Write(reply.body.substr(i, 7000));
    co_return;
  };
}

// A name other than these two returns the body untouched, so replies that were not compressed can
// take the same path.
std::optional<std::string> Decode(std::string_view encoding, const std::string& body) {
  if (encoding == "gzip") return test_support::Gunzip(body);
  if (encoding == "deflate") return test_support::Inflate(body);
  return body;
}

TEST(Compress, ChoosesEncodingAndDecidesByContentType) {
  const std::string json = "{\"a\":\"" + std::string(3000, 'x') + "\"}";
  const std::string noisy = NoisyText(100000);
  struct Case {
    std::string name;
    std::string accept_encoding;  // empty: no header
    Reply reply;
    std::string encoding;  // expected Content-Encoding, empty for none
  };
  const std::vector<Case> cases = {
      {"gzip first", "gzip, deflate", {{{"Content-Type", "application/json"}}, 200, json}, "gzip"},
      {"deflate only", "deflate", {{{"Content-Type", "application/json"}}, 200, json}, "deflate"},
      {"deflate before gzip in header",
       "deflate, gzip",
       {{{"Content-Type", "text/css"}}, 200, json},
       "gzip"},
      {"no header", "", {{{"Content-Type", "application/json"}}, 200, json}, ""},
      {"case ignored", "GZIP", {{{"Content-Type", "text/plain"}}, 200, json}, "gzip"},
      {"q-values ignored", "gzip;q=0", {{{"Content-Type", "text/plain"}}, 200, json}, "gzip"},
      {"piece contains name", "x-gzip", {{{"Content-Type", "text/plain"}}, 200, json}, "gzip"},
      {"unknown encodings", "br, identity", {{{"Content-Type", "text/plain"}}, 200, json}, ""},
      {"parameters after ;",
       "gzip",
       {{{"Content-Type", "text/html; charset=utf-8"}}, 200, json},
       "gzip"},
      {"type compared exactly", "gzip", {{{"Content-Type", "Application/JSON"}}, 200, json}, ""},
      {"space before ;", "gzip", {{{"Content-Type", "text/html ; charset=utf-8"}}, 200, json}, ""},
      {"type not listed", "gzip", {{{"Content-Type", "image/png"}}, 200, json}, ""},
      {"no content type", "gzip", {{}, 200, json}, ""},
      {"already encoded",
       "gzip",
       {{{"Content-Type", "text/plain"}, {"Content-Encoding", "br"}}, 200, json},
       "br"},
      {"large body, gzip", "gzip", {{{"Content-Type", "image/svg+xml"}}, 200, noisy}, "gzip"},
      {"large body, deflate",
       "deflate",
       {{{"Content-Type", "text/javascript"}}, 200, noisy},
       "deflate"},
      {"error status", "gzip", {{{"Content-Type", "application/json"}}, 422, json}, "gzip"},
      {"empty body", "gzip", {{{"Content-Type", "application/json"}}, 200, ""}, "gzip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handler handler = Compress(5)(Answer(c.reply));
    Request req;
    if (!c.accept_encoding.empty()) req.headers.Add("Accept-Encoding", c.accept_encoding);
    ResponseRecorder w;
    RunToEnd(handler(w, req));
    const Headers& got = w.committed_headers();
    EXPECT_EQ(w.status(), c.reply.status);
    EXPECT_EQ(got.Get("Content-Encoding"), c.encoding);
    bool compressed = c.encoding == "gzip" || c.encoding == "deflate";
    EXPECT_EQ(got.Get("Vary"), compressed ? "Accept-Encoding" : "");
    auto body = Decode(compressed ? c.encoding : "", w.body());
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, c.reply.body);
    if (compressed && c.reply.body.size() > 1000) {
      EXPECT_LT(w.body().size(), c.reply.body.size());
    }
  }
}

TEST(Compress, AdjustsLengthAndVaryOnlyWhenCompressing) {
  Reply reply{
      {{"Content-Type", "text/plain"}, {"Content-Length", "5"}, {"Vary", "Origin"}}, 200, "hello"};
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "gzip accepted" : "no encoding");
    Handler handler = Compress(5)(Answer(reply));
    Request req;
    if (accept) req.headers.Add("Accept-Encoding", "gzip");
    ResponseRecorder w;
    RunToEnd(handler(w, req));
    auto vary = w.committed_headers().Values("Vary");
    if (accept) {
      EXPECT_FALSE(w.committed_headers().Has("Content-Length"));
      EXPECT_EQ(vary, (std::vector<std::string_view>{"Origin", "Accept-Encoding"}));
    } else {
      EXPECT_EQ(w.committed_headers().Get("Content-Length"), "5");
      EXPECT_EQ(vary, (std::vector<std::string_view>{"Origin"}));
    }
  }
}

// A partial reply keeps the bytes its Content-Range counts; a compressed whole reply gets an
// entity tag of its own, so the two representations never share one.
TEST(Compress, LeavesPartialRepliesAloneAndMarksCompressedEntityTags) {
  const std::string text = NoisyText(300);
  struct Case {
    const char* name;
    Reply reply;
    const char* encoding;  // expected Content-Encoding, "" for none
    const char* etag;
  } cases[] = {
      {"a 206",
       {{{"Content-Type", "text/plain"}, {"Content-Range", "bytes 0-299/9890"}, {"ETag", "\"v1\""}},
        206,
        text},
       "",
       "\"v1\""},
      {"a 416 with its Content-Range",
       {{{"Content-Type", "text/plain"}, {"Content-Range", "bytes */9890"}}, 416, text},
       "",
       ""},
      {"a whole reply with a strong tag",
       {{{"Content-Type", "text/plain"}, {"ETag", "\"v1\""}}, 200, text},
       "gzip",
       "\"v1-gzip\""},
      {"a whole reply with a weak tag",
       {{{"Content-Type", "text/plain"}, {"ETag", "W/\"v1\""}}, 200, text},
       "gzip",
       "W/\"v1-gzip\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handler handler = Compress(5)(Answer(c.reply));
    Request req;
    req.headers.Add("Accept-Encoding", "gzip, deflate");
    ResponseRecorder w;
    RunToEnd(handler(w, req));
    EXPECT_EQ(w.committed_headers().Get("Content-Encoding"), c.encoding);
    EXPECT_EQ(w.committed_headers().Get("ETag"), c.etag);
    EXPECT_EQ(Decode(c.encoding, w.body()), text);
  }
}

TEST(Compress, DecidesWhenTheStatusIsCommitted) {
  struct Case {
    std::string name;
    Handler handler;
    std::string encoding;
    int superfluous;
  };
  const std::vector<Case> cases = {
      // The first Write commits 200 with the headers as they are.
      {"implicit status",
       [](ResponseWriter& w, Request&) -> Awaitable<void> {
         w.Header().Set("Content-Type", "text/html");
         w.Write("<p>hi</p>");
         co_return;
       },
       "gzip", 0},
      // A content type set after the status is too late.
      {"type after status",
       [](ResponseWriter& w, Request&) -> Awaitable<void> {
         w.WriteHeader(200);
         w.Header().Set("Content-Type", "text/html");
         w.Write("<p>hi</p>");
         co_return;
       },
       "", 0},
      // A second status goes to the inner writer, which counts it as superfluous.
      {"status twice",
       [](ResponseWriter& w, Request&) -> Awaitable<void> {
         w.Header().Set("Content-Type", "text/html");
         w.WriteHeader(201);
         w.WriteHeader(500);
         w.Write("<p>hi</p>");
         co_return;
       },
       "gzip", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handler handler = Compress(5)(c.handler);
    Request req;
    req.headers.Add("Accept-Encoding", "gzip");
    ResponseRecorder w;
    RunToEnd(handler(w, req));
    EXPECT_EQ(w.committed_headers().Get("Content-Encoding"), c.encoding);
    EXPECT_EQ(w.superfluous_write_headers(), c.superfluous);
    EXPECT_EQ(Decode(c.encoding, w.body()), "<p>hi</p>");
  }
}

TEST(Compress, FlushPushesCompressedBytesOut) {
  std::string at_flush;
  ResponseRecorder w;
  Handler handler = Compress(5)([&](ResponseWriter& out, Request&) -> Awaitable<void> {
    out.Header().Set("Content-Type", "text/plain");
    out.Write("hello ");
    auto flushed = co_await out.Flush();
    EXPECT_TRUE(flushed.has_value());
    at_flush = w.body();
    out.Write("world");
  });
  Request req;
  req.headers.Add("Accept-Encoding", "deflate");
  RunToEnd(handler(w, req));
  EXPECT_EQ(w.flushes(), 1);
  // A sync flush ends on an empty stored block: the bytes so far decode to what was written.
  ASSERT_GE(at_flush.size(), 4u);
  EXPECT_EQ(at_flush.substr(at_flush.size() - 4), std::string("\0\0\xff\xff", 4));
  EXPECT_EQ(test_support::Inflate(at_flush + std::string("\x03\x00", 2)), "hello ");
  EXPECT_EQ(test_support::Inflate(w.body()), "hello world");
}

// Small writes are gathered before zlib sees them and large ones go straight through: the
// stream holds every byte in order whatever the mix of sizes.
TEST(Compress, PiecesOfAnySizeArriveInOrder) {
  const std::string text = NoisyText(60000);
  const std::vector<size_t> sizes = {1, 30, 8191, 1, 8192, 20000, 3, 9000};
  ResponseRecorder w;
  Handler handler = Compress(5)([&](ResponseWriter& out, Request&) -> Awaitable<void> {
    out.Header().Set("Content-Type", "text/plain");
    size_t at = 0;
    for (size_t i = 0; at < text.size(); ++i) {
      size_t n = std::min(sizes[i % sizes.size()], text.size() - at);
      out.Write(std::string_view(text).substr(at, n));
      at += n;
    }
    co_return;
  });
  Request req;
  req.headers.Add("Accept-Encoding", "gzip");
  RunToEnd(handler(w, req));
  EXPECT_EQ(test_support::Gunzip(w.body()), text);
}

// Decodes `gzip` with the gzip command, which also refuses bytes after the trailer.
std::optional<std::string> GunzipWithTool(const std::string& gzip) {
  char path[] = "/tmp/nps-compress-test-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return std::nullopt;
  bool written = ::write(fd, gzip.data(), gzip.size()) == static_cast<ssize_t>(gzip.size());
  ::close(fd);
  std::optional<std::string> out;
  if (FILE* p = written ? ::popen(("gzip -dc < " + std::string(path)).c_str(), "r") : nullptr) {
    std::string text;
    char buf[8192];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    if (::pclose(p) == 0) out = std::move(text);
  }
  ::unlink(path);
  return out;
}

// A reply that ends unflushed within the hold limit is compressed whole; one that is flushed or
// outgrows the limit is streamed. One stage serves the cases in turn, so its pooled encoders go
// from one kind of reply to the other, and every reply must decode on its own.
TEST(Compress, WholeAndStreamedRepliesDecodeWithAnyDecoder) {
  constexpr size_t kLimit = Encoder::kWholeLimit;
  struct Case {
    std::string name;
    size_t size;
    bool flush_midway;
  };
  const std::vector<Case> cases = {
      {"empty", 0, false},
      {"one byte", 1, false},
      {"page-sized", 5000, false},
      {"at the limit", kLimit, false},
      {"one past the limit", kLimit + 1, false},
      {"large", 3 * kLimit, false},
      {"flushed, small", 5000, true},
      {"flushed, large", 3 * kLimit, true},
      {"page-sized after streaming", 5000, false},
  };
  std::string body;
  bool flush_midway = false;
  Handler handler = Compress(5)([&](ResponseWriter& w, Request&) -> Awaitable<void> {
    w.Header().Set("Content-Type", "text/html");
    w.WriteHeader(200);
    for (size_t at = 0; at < body.size(); at += 700) {
      w.Write(std::string_view(body).substr(at, 700));
      if (flush_midway && at < body.size() / 2 && at + 700 >= body.size() / 2) {
        auto flushed = co_await w.Flush();
        EXPECT_TRUE(flushed.has_value());
      }
    }
  });
  for (const std::string encoding : {"gzip", "deflate"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(encoding + ", " + c.name);
      // Half text that compresses well, half noise: both of DEFLATE's block kinds are exercised.
      body = std::string(c.size / 2, 'a') + NoisyText(c.size - c.size / 2);
      flush_midway = c.flush_midway;
      Request req;
      req.headers.Add("Accept-Encoding", encoding);
      ResponseRecorder w;
      RunToEnd(handler(w, req));
      EXPECT_EQ(w.committed_headers().Get("Content-Encoding"), encoding);
      EXPECT_EQ(w.flushes(), c.flush_midway ? 1 : 0);
      EXPECT_EQ(Decode(encoding, w.body()), body);
      if (encoding == "gzip") {
        ASSERT_GE(w.body().size(), 18u);
        EXPECT_EQ(w.body().substr(0, 3), "\x1f\x8b\x08");  // gzip magic, method deflate
        EXPECT_EQ(GunzipWithTool(w.body()), body);
      }
    }
  }
}

TEST(Compress, FinishesTheStreamWhenTheHandlerThrows) {
  Handler handler = Compress(5)([](ResponseWriter& w, Request&) -> Awaitable<void> {
    w.Header().Set("Content-Type", "text/plain");
    w.Write("partial");
    throw std::runtime_error("boom");
    co_return;
  });
  Request req;
  req.headers.Add("Accept-Encoding", "gzip");
  ResponseRecorder w;
  EXPECT_THROW(RunToEnd(handler(w, req)), std::runtime_error);
  EXPECT_EQ(test_support::Gunzip(w.body()), "partial");
}

// Encoders go back to a pool and are reused: every reply must still be a stream of its own,
// also when many threads share one stage.
TEST(Compress, ReusedEncodersStartFreshStreamsAcrossThreads) {
  Handler handler = Compress(5)([](ResponseWriter& w, Request& req) -> Awaitable<void> {
    w.Header().Set("Content-Type", "application/json");
    w.Write(req.target);
    co_return;
  });
  constexpr int kThreads = 8;
  constexpr int kRequests = 40;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        Request req;
        req.target = "/t" + std::to_string(t) + "/" + std::to_string(i) + NoisyText(i * 100);
        bool gzip = (i + t) % 2 == 0;
        req.headers.Add("Accept-Encoding", gzip ? "gzip" : "deflate");
        ResponseRecorder w;
        RunToEnd(handler(w, req));
        if (Decode(gzip ? "gzip" : "deflate", w.body()) != req.target) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

// Through a real server: the framing must follow the compressed bytes, whether the reply is
// sent whole (a stale Content-Length would cut it or hang the client) or streamed with Flush.
TEST(Compress, FramesCompressedRepliesOverSockets) {
  const std::string big = NoisyText(50000);
  Handler handler = Compress(5)([&](ResponseWriter& w, Request& req) -> Awaitable<void> {
    w.Header().Set("Content-Type", "text/plain");
    if (req.path == "/whole") {
      // This is the length before compression, set on purpose: if it reached the client, the reply
      // would be framed wrongly.
      w.Header().Set("Content-Length", std::to_string(big.size()));
      w.Write(big);
      co_return;
    }
    for (size_t i = 0; i < big.size(); i += 10000) {
      w.Write(std::string_view(big).substr(i, 10000));
      // The flush sends the headers before the final size is known, which is why these replies are
      // expected in chunks.
      auto flushed = co_await w.Flush();
      if (!flushed) co_return;
    }
  });
  // Declared after the text that the handler holds by reference, so the server is destroyed first.
  test_support::TestServer server(handler);
  struct Case {
    std::string path, accept;
    bool chunked;
  };
  const std::vector<Case> cases = {
      {"/whole", "gzip", false},
      {"/whole", "deflate", false},
      {"/stream", "gzip", true},
      {"/stream", "deflate", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.accept);
    // Two requests on one connection: the first reply's framing must leave the second intact.
    test_support::HttpConnection conn(server.port());
    ASSERT_TRUE(conn.connected());
    std::string request =
        test_support::BuildRequest("GET", c.path, {{"Accept-Encoding", c.accept}});
    // Both requests are sent before a reply is read, so a byte too many or too few in the first
    // reply would spoil the second.
    ASSERT_TRUE(conn.Send(request + request));
    for (int i = 0; i < 2; ++i) {
      auto reply = conn.Read();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->Header("Content-Encoding"), c.accept);
      EXPECT_EQ(reply->chunked, c.chunked);
      if (!c.chunked) {
        // The length must be that of the compressed bytes received, not the 50000 of the plain
        // text.
        EXPECT_EQ(reply->Header("Content-Length"), std::to_string(reply->body.size()));
      }
      EXPECT_EQ(Decode(c.accept, reply->body), big);
    }
  }
}

// zlib takes levels from -1, its default, to 9, so 10 and -2 are the nearest values outside. The
// abort comes from Compress itself, before a handler is attached, and its message must name the
// level.
TEST(CompressDeathTest, LevelOutsideZlibRangeAbortsAtSetUp) {
  EXPECT_DEATH(Compress(10), "level 10");
  EXPECT_DEATH(Compress(-2), "level -2");
}

}  // namespace
}  // namespace platform::http::middleware
