// Hostile and broken clients against the real server process: slow headers, oversized headers and
// bodies, thousands of idle connections, pipelined garbage, malformed request lines. Each is
// answered or closed as promised, and the server stays up and keeps serving everyone else.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include "tests/cmd/server/server_fixture.h"
#include "tests/support/long_tests.h"
#include "tests/support/server_process.h"
#include "tests/support/survey_load.h"

namespace {

using namespace std::chrono_literals;
using test_support::BuildRequest;
using test_support::HttpConnection;
using Clock = std::chrono::steady_clock;

class ReliabilityHostile : public test_support::ServerSuite {
 protected:
  void TearDown() override {
    // Whatever a test did, the server still answers a plain request, and nothing panicked.
    auto health = test_support::Fetch(port(), "GET", "/healthz");
    EXPECT_TRUE(health && health->status == 200)
        << "the server stopped serving: " << ServerStderr();
    EXPECT_EQ(ServerStderr().find("panic"), std::string::npos) << ServerStderr();
    EXPECT_EQ(ServerStderr().find("AddressSanitizer"), std::string::npos) << ServerStderr();
  }

  static std::string PedidoBody(const std::string& usuario) {
    return R"({"produto_nome":")" + produto_ +
           R"(","inquilino_codigo":"t1","inquilino_nome":"Inquilino","usuario_codigo":")" +
           usuario + R"(","usuario_nome":"Usuario"})";
  }

  // The server's resident size in MiB, from /proc.
  static int64_t ServerRssMiB() {
    std::ifstream status("/proc/" + std::to_string(server_pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) / 1024;
    }
    ADD_FAILURE() << "no VmRSS for the server";
    return 0;
  }

  static inline const std::string produto_ = test_support::UniqueName("rel_hostile");
};

// Clients that never finish their header are closed by the 5-second header time-out, however
// they trickle bytes; meanwhile others are served.
TEST_F(ReliabilityHostile, SlowHeadersAreClosed) {
  struct Case {
    const char* name;
    std::string first;    // sent at once
    std::string trickle;  // then one byte of this every 200 ms, cycling
  } cases[] = {
      {"silent after connecting", "", ""},
      {"half a request line", "GET /heal", ""},
      {"a header that never ends", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: ", "abcdefgh"},
      {"one header line after another", "POST /api/nps/pedido HTTP/1.1\r\n", "X: y\r\n"},
  };
  struct Client {
    std::unique_ptr<HttpConnection> conn;
    size_t next = 0;
    bool closed = false;
    bool answered = false;
  };
  std::vector<Client> clients;
  for (const auto& c : cases) {
    clients.push_back({std::make_unique<HttpConnection>(port())});
    ASSERT_TRUE(clients.back().conn->connected());
    if (!c.first.empty()) {
      ASSERT_TRUE(clients.back().conn->Send(c.first));
    }
  }
  // Far beyond the time-out: a connection still open at the end was never cut.
  for (auto end = Clock::now() + 15s; Clock::now() < end;) {
    bool all_closed = true;
    for (size_t i = 0; i < clients.size(); ++i) {
      auto& client = clients[i];
      if (client.closed) continue;
      uint64_t before = client.conn->bytes_received();
      if (client.conn->ClosedByPeer(200ms / clients.size())) {
        client.closed = true;
        continue;
      }
      client.answered |= client.conn->bytes_received() != before;
      const std::string& trickle = cases[i].trickle;
      if (!trickle.empty() &&
          !client.conn->Send(trickle.substr(client.next++ % trickle.size(), 1))) {
        client.closed = true;  // reset by the server
        continue;
      }
      all_closed = false;
    }
    if (all_closed) break;
    auto health = test_support::Fetch(port(), "GET", "/healthz");
    EXPECT_TRUE(health && health->status == 200);
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(clients[i].closed) << "still open after 15 s";
    EXPECT_FALSE(clients[i].answered) << "an unfinished request got a reply";
  }
}

// Chunked framing that never ends is not body: the server closes the connection after a little
// of it, keeps its memory, and serves others meanwhile. Without a bound it buffered all it was
// sent (gigabytes in seconds), on every route, also after the route had replied.
TEST_F(ReliabilityHostile, EndlessChunkFramingIsCutOff) {
  const std::string kHead = "HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string trailer_lines;
  while (trailer_lines.size() < 64 * 1024) trailer_lines += "X-T: v\r\n";
  struct Case {
    const char* name;
    std::string first;   // after the request head
    std::string filler;  // then this, again and again
  } cases[] = {
      {"an endless chunk extension", "1;", std::string(64 * 1024, 'a')},
      {"an endless run of zeros as the size", "", std::string(64 * 1024, '0')},
      {"endless spaces after the size", "1", std::string(64 * 1024, ' ')},
      {"an endless trailer value", "0\r\nX-T: ", std::string(64 * 1024, 'v')},
      {"endless trailer lines", "0\r\n", trailer_lines},
  };
  constexpr size_t kOffered = 256 << 20;
  for (const char* route : {"/healthz", "/api/nps/pedido"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(route) + ": " + c.name);
      const int64_t before = ServerRssMiB();
      HttpConnection conn(port());
      timeval send_timeout{.tv_sec = 5, .tv_usec = 0};  // a server that stops reading fails a send
      setsockopt(conn.fd(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
      ASSERT_TRUE(conn.Send("POST " + std::string(route) + " " + kHead + c.first));
      size_t sent = 0;
      while (sent < kOffered && conn.Send(c.filler)) {
        sent += c.filler.size();
        if (sent % (16 << 20) == 0) {
          auto health = test_support::Fetch(port(), "GET", "/healthz");
          EXPECT_TRUE(health && health->status == 200) << "others are not served meanwhile";
        }
      }
      EXPECT_LT(sent, size_t{16} << 20) << "the server read on";
      EXPECT_LT(ServerRssMiB() - before, 64) << "the server buffered what it was sent";
      conn.Read(false, 10s);  // the route's reply, when it came before the end
      EXPECT_TRUE(conn.ClosedByPeer(10s));
    }
  }
}

TEST_F(ReliabilityHostile, OversizedHeadersGet431AndSmallerOnesAreServed) {
  constexpr size_t kLimit = (1 << 20) + 4096;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"one value of 1 MiB + 8 KiB", {{"X-Big", std::string(kLimit + 4096, 'a')}}, 431},
      {"a thousand headers of 1.1 KiB",
       std::vector(1000, std::pair<std::string, std::string>{"X-Many", std::string(1100, 'b')}),
       431},
      {"one value of 512 KiB", {{"X-Big", std::string(512 * 1024, 'c')}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(port());
    conn.Send(BuildRequest("GET", "/healthz", c.headers));  // may fail half-way once answered
    auto reply = conn.Read(false, 20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 431) {
      EXPECT_TRUE(conn.ClosedByPeer(10s));
    }
  }
}

// Bodies past 65536 bytes fail to read in the handler however they are framed, and the handler
// answers its body error without waiting for the rest of a larger declared body.
TEST_F(ReliabilityHostile, OversizedBodiesAreJsonInvalido) {
  constexpr size_t kLimit = 65536;
  // Leading white space puts the end of the JSON value exactly where the case wants it.
  auto padded = [&](size_t total, const std::string& user) {
    std::string json = PedidoBody(user);
    return std::string(total - json.size(), ' ') + json;
  };
  auto chunked = [](const std::string& body) {
    std::string out;
    for (size_t at = 0; at < body.size(); at += 4096) {
      std::string piece = body.substr(at, 4096);
      char size[16];
      std::snprintf(size, sizeof size, "%zx", piece.size());
      out += std::string(size) + "\r\n" + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  const std::string kHead =
      "POST /api/nps/pedido HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string body;  // expected reply body; empty: a grant
  } cases[] = {
      {"exactly the limit", kHead + "Content-Length: 65536\r\n\r\n" + padded(kLimit, "exact"), ""},
      {"one byte over", kHead + "Content-Length: 65537\r\n\r\n" + padded(kLimit + 1, "over"),
       "{\"error\":\"json_invalido\"}\n"},
      {"a megabyte", kHead + "Content-Length: 1048576\r\n\r\n" + padded(1 << 20, "mega"),
       "{\"error\":\"json_invalido\"}\n"},
      {"chunked, over the limit",
       kHead + "Transfer-Encoding: chunked\r\n\r\n" + chunked(padded(kLimit + 100, "chunked")),
       "{\"error\":\"json_invalido\"}\n"},
      {"a declared length of 10 GB with only 70000 bytes sent",
       kHead + "Content-Length: 10000000000\r\n\r\n" + padded(70000, "declared"),
       "{\"error\":\"json_invalido\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(port());
    conn.Send(c.request);  // the server may stop reading once it has answered
    auto reply = conn.Read(false, 20s);
    ASSERT_TRUE(reply) << "no reply";
    if (c.body.empty()) {
      test_support::LoadOutcome outcome;
      outcome.kind = test_support::LoadOutcome::Kind::kReply;
      outcome.status = reply->status;
      outcome.body = reply->body;
      EXPECT_EQ(test_support::ReplyKind(outcome), "granted");
    } else {
      EXPECT_EQ(reply->status, 400);
      EXPECT_EQ(reply->body, c.body);
    }
  }
}

// After a burst of connections that each send a megabyte of header and then leave, the server's
// resident size comes back near where it was. The allocator used to keep what they had freed:
// after rounds of 1 000 such connections the idle server stayed at about 1 GB. The header budget
// (64 MiB by default) bounds what such a burst can take; past it headers get 431.
TEST_F(ReliabilityHostile, MemoryComesBackAfterABurstOfLargeHeaders) {
  const int kClients = test_support::Scaled(200, 1000);
  constexpr int64_t kBudgetMiB = 64;
  constexpr int64_t kMarginMiB = 64;
  const std::string head = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: ";
  const std::string unfinished = head + std::string((1 << 20) - head.size(), 'a');
  const int64_t baseline = ServerRssMiB();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int64_t start = ServerRssMiB();
    std::vector<std::unique_ptr<HttpConnection>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<HttpConnection>(port()));
      timeval send_timeout{.tv_sec = 2, .tv_usec = 0};  // a refused client stops being read
      setsockopt(clients.back()->fd(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
      clients.back()->Send(unfinished);  // fails once refused past the budget
    }
    // The server has taken the headers in once it holds about half of its budget of them.
    auto until = Clock::now() + 20s;
    while (ServerRssMiB() - start < kBudgetMiB / 2 && Clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    const int64_t peak = ServerRssMiB();
    EXPECT_GE(peak - start, kBudgetMiB / 2) << "the burst did not reach the server";
    clients.clear();
    int64_t after = peak;
    for (until = Clock::now() + 20s; after - baseline >= kMarginMiB && Clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
      after = ServerRssMiB();
    }
    std::cout << "[reliability] burst of " << kClients << " headers of 1 MiB: baseline " << baseline
              << " MiB, peak " << peak << " MiB, after " << after << " MiB\n";
    EXPECT_LT(after - baseline, kMarginMiB) << "the memory of the burst was kept";
  }
}

// Two thousand kept-alive idle connections and two hundred silent ones do not stop others from
// being served, on new connections and on the idle ones alike; idle connections are not closed.
TEST_F(ReliabilityHostile, ManyIdleConnectionsWhileOthersAreServed) {
  const int kIdle = test_support::Scaled(2000, 8000);
  constexpr int kSilent = 200;
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<HttpConnection>(port()));
    ASSERT_TRUE(idle.back()->connected()) << "connection " << i;
    ASSERT_TRUE(idle.back()->Send(BuildRequest("GET", "/healthz")));
    auto reply = idle.back()->Read(false, 20s);
    ASSERT_TRUE(reply && reply->status == 200) << "connection " << i;
  }
  std::vector<std::unique_ptr<HttpConnection>> silent;
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(std::make_unique<HttpConnection>(port()));
    ASSERT_TRUE(silent.back()->connected());
  }

  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    // Every other request on a fresh connection, the rest on idle ones spread over the set.
    std::unique_ptr<HttpConnection> fresh;
    HttpConnection* conn = idle[static_cast<size_t>(i * 37 % kIdle)].get();
    if (i % 2 == 0) {
      fresh = std::make_unique<HttpConnection>(port());
      conn = fresh.get();
    }
    ASSERT_TRUE(conn->Send(
        BuildRequest("POST", "/api/nps/pedido", {}, PedidoBody("idle" + std::to_string(i)))));
    auto reply = conn->Read(false, 20s);
    ASSERT_TRUE(reply);
    test_support::LoadOutcome outcome;
    outcome.kind = test_support::LoadOutcome::Kind::kReply;
    outcome.status = reply->status;
    outcome.body = reply->body;
    EXPECT_EQ(test_support::ReplyKind(outcome), "granted");
  }
  int closed = 0;
  for (size_t i = 0; i < idle.size(); i += 97) closed += idle[i]->ClosedByPeer(5ms);
  EXPECT_EQ(closed, 0) << "idle kept-alive connections were closed";
}

// Garbage after a good request on one connection: the good request is answered, the garbage gets
// 400 or the end of the connection, never a hang.
TEST_F(ReliabilityHostile, PipelinedGarbageAfterAGoodRequest) {
  const std::string good = BuildRequest("GET", "/healthz");
  struct Case {
    const char* name;
    std::string garbage;
  } cases[] = {
      {"a TLS client hello",
       std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(64, '\x7f')},
      {"NUL bytes", std::string(100, '\0') + "\r\n\r\n"},
      {"binary noise", std::string("\xff\xfe\xfd\r\n\x80\x81\r\n\r\n", 11)},
      {"a request with a bad Content-Length",
       "POST /api/nps/pedido HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n{}"},
      {"a request with two Content-Lengths",
       "POST /api/nps/pedido HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: "
       "3\r\n\r\n{}x"},
      {"a bad chunk size",
       "POST /api/nps/pedido HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(port());
    ASSERT_TRUE(conn.Send(good + c.garbage));
    auto first = conn.Read(false, 20s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    // A 400, or nothing; either way the connection ends (at the latest by the header time-out).
    auto second = conn.Read(false, 10s);
    if (second) {
      EXPECT_EQ(second->status, 400);
    }
    EXPECT_TRUE(conn.ClosedByPeer(10s)) << "the connection stays open after garbage";
  }
}

TEST_F(ReliabilityHostile, MalformedRequestLinesAndTargets) {
  struct Case {
    const char* name;
    std::string request;
    int status;  // 0: any 4xx
  } cases[] = {
      {"a method with a separator", "G@T /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"an empty method", " /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"a control byte in the path", std::string("GET /heal\x01thz HTTP/1.1\r\nHost: x\r\n\r\n"),
       400},
      {"a DEL byte in the path", std::string("GET /healthz\x7f HTTP/1.1\r\nHost: x\r\n\r\n"), 400},
      {"a bare LF inside the target", "GET /nps/a\nb/x/form HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"no leading slash", "GET healthz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"a bad escape in a path parameter",
       "GET /nps/%zz/00000000-0000-0000-0000-000000000000/form HTTP/1.1\r\nHost: x\r\n\r\n", 0},
      {"a cut escape", "PATCH /api/nps/loja/% HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}",
       0},
      {"an escaped NUL in a path parameter",
       "GET /nps/a%00b/00000000-0000-0000-0000-000000000000/form HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"an escaped NUL in a static path",
       "GET /static/nps/form.css%00.js HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"a bare CR ending the request line", "GET /healthz HTTP/1.1\rHost: x\r\n\r\n", 400},
      {"a bare CR inside a value", "GET /healthz HTTP/1.1\r\nHost: x\r\nX: a\rb\r\n\r\n", 400},
      {"only bare CRs", "GET /healthz HTTP/1.1\rHost: x\r\r", 400},
      {"a folded Content-Length",
       "GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 2\r\n\r\n{}", 400},
      {"a folded Transfer-Encoding",
       "GET /healthz HTTP/1.1\r\nHost: "
       "x\r\nTransfer-Encoding:\r\n\tchunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       400},
      {"a folded ordinary header", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n 2\r\n\r\n", 400},
      {"white space before the first field", "GET /healthz HTTP/1.1\r\n Host: x\r\n\r\n", 400},
      {"two empty lines before the request line",
       "\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"an unknown method", "BREW /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 405},
      {"a header line without a colon", "GET /healthz HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", 400},
      {"a space in a header name", "GET /healthz HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n", 400},
      {"no version", "GET /healthz\r\nHost: x\r\n\r\n", 400},
      {"lines ending in bare LF", "GET /healthz HTTP/1.1\nHost: x\n\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(port());
    ASSERT_TRUE(conn.Send(c.request));
    // Within the 5-second header time-out: a refusal comes at once, it is never that time-out.
    auto reply = conn.Read(false, 3s);
    ASSERT_TRUE(reply) << "no reply";
    if (c.status == 400) {
      EXPECT_TRUE(conn.ClosedByPeer(10s)) << "a refused request kept the connection";
    }
    if (c.status == 0) {
      std::cout << "[reliability] " << c.name << ": " << reply->status << "\n";
      EXPECT_GE(reply->status, 400);
      EXPECT_LT(reply->status, 500);
    } else {
      EXPECT_EQ(reply->status, c.status);
    }
  }
}

// Framing that is lenient on purpose: one empty line before a request line is skipped (clients
// have sent one after a body), and a chunked body on HTTP/1.0 is read but ends the connection,
// since a 1.0 peer may frame it otherwise.
TEST_F(ReliabilityHostile, LenientFramingIsServedAndCloseWhereItMust) {
  {
    SCOPED_TRACE("an empty line before the request line, on a kept-alive connection");
    HttpConnection conn(port());
    ASSERT_TRUE(conn.Send("\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto first = conn.Read(false, 3s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    ASSERT_TRUE(conn.Send("\r\n" + BuildRequest("GET", "/healthz")));
    auto second = conn.Read(false, 3s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200);
  }
  {
    SCOPED_TRACE("a chunked body on HTTP/1.0 that asks to keep the connection");
    HttpConnection conn(port());
    const std::string body = PedidoBody("http10");
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    ASSERT_TRUE(
        conn.Send("POST /api/nps/pedido HTTP/1.0\r\nConnection: keep-alive\r\n"
                  "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                  std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n"));
    auto reply = conn.Read(false, 20s);
    ASSERT_TRUE(reply);
    test_support::LoadOutcome outcome;
    outcome.kind = test_support::LoadOutcome::Kind::kReply;
    outcome.status = reply->status;
    outcome.body = reply->body;
    EXPECT_EQ(test_support::ReplyKind(outcome), "granted");
    EXPECT_NE(reply->Header("Connection"), "keep-alive");
    EXPECT_TRUE(conn.ClosedByPeer(10s)) << "the 1.0 connection with a chunked body was kept";
  }
}

// A body that stops after its first byte: the survey routes' 15-second deadline cuts the read,
// the deadline stage answers 504, and the connection closes. Before, the read waited for ever.
TEST_F(ReliabilityHostile, StalledBodyIsCutByTheRequestDeadline) {
  const std::string kHead =
      " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n{";
  std::vector<std::unique_ptr<HttpConnection>> stalled;
  for (const char* request_line :
       {"POST /api/nps/pedido", "PATCH /api/nps/loja/00000000-0000-0000-0000-000000000000"}) {
    stalled.push_back(std::make_unique<HttpConnection>(port()));
    ASSERT_TRUE(stalled.back()->Send(request_line + kHead));
  }
  auto health = test_support::Fetch(port(), "GET", "/healthz");
  EXPECT_TRUE(health && health->status == 200) << "a bystander was not served";
  for (auto& conn : stalled) {
    auto reply = conn->Read(false, 30s);
    ASSERT_TRUE(reply) << "no reply to a stalled body";
    EXPECT_EQ(reply->status, 504);
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(conn->ClosedByPeer(10s));
  }
}

// A range of a compressible static file, asked with gzip accepted: the reply is a 206 of the
// uncompressed bytes the Content-Range counts, so a resumed download or a cache that joins
// pieces gets the file back. It was a gzip body labelled with the uncompressed file's range.
TEST_F(ReliabilityHostile, RangesOfCompressibleFilesAreTheFilesOwnBytes) {
  std::ifstream in("web/static/nps/embed.js", std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(file.size(), 200u);
  const std::string size = std::to_string(file.size());
  struct Case {
    const char* range;
    uint64_t first, last;
  } cases[] = {{"bytes=0-99", 0, 99},
               {"bytes=100-", 100, file.size() - 1},
               {"bytes=-50", file.size() - 50, file.size() - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto reply = Call("GET", "/static/nps/embed.js", "",
                      {{"Range", c.range}, {"Accept-Encoding", "gzip, deflate"}});
    EXPECT_EQ(reply.status, 206);
    EXPECT_EQ(reply.Header("Content-Encoding"), std::nullopt);
    EXPECT_EQ(reply.Header("Content-Range"),
              "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + size);
    EXPECT_EQ(reply.body, file.substr(c.first, c.last - c.first + 1));
  }
  // The whole file is still compressed.
  auto whole = Call("GET", "/static/nps/embed.js", "", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(test_support::Gunzip(whole.body), file);
}

// Under a descriptor limit of 256, more idle kept-alive clients than it allows do not keep new
// ones out: idle connections are closed, those idle longest first, and every new client is
// answered at once. Before, a new client waited in the kernel's queue until idle ones left.
TEST(ReliabilityDescriptors, IdleClientsBeyondTheLimitDoNotKeepNewOnesOut) {
  const char* url = std::getenv("NPS_TEST_DATABASE_URL");
  ASSERT_TRUE(url != nullptr && *url != '\0') << "run the tests through ./scripts/test";
  // prlimit sets the hard limit too, so the server cannot raise its soft limit past 256.
  // A name of its own (checkouts testing at once must not share it), removed however the test
  // ends; closed before it runs, as a file open for writing cannot be executed.
  struct Launcher {
    std::string path = ::testing::TempDir() + "nps-server-nofile-256-XXXXXX.sh";
    ~Launcher() { ::unlink(path.c_str()); }
  } launcher;
  {
    int fd = ::mkstemps(launcher.path.data(), 3);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string script =
        "#!/bin/sh\nexec prlimit --nofile=256:256 -- " + std::string(NPS_SERVER_BINARY) + "\n";
    bool written = ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    ::close(fd);
    ASSERT_TRUE(written);
  }
  ASSERT_EQ(::chmod(launcher.path.c_str(), 0755), 0);
  const uint16_t port = test_support::FreePort();
  auto server = test_support::StartServerProcess(launcher.path, port, url);
  ASSERT_TRUE(server);

  constexpr int kIdle = 400;
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < kIdle; ++i) {
    SCOPED_TRACE("idle client " + std::to_string(i));
    idle.push_back(std::make_unique<HttpConnection>(port));
    ASSERT_TRUE(idle.back()->Send(BuildRequest("GET", "/healthz")));
    auto reply = idle.back()->Read(false, 5s);  // generous: it comes at once
    ASSERT_TRUE(reply && reply->status == 200) << "a new client was not served";
  }
  HttpConnection newcomer(port);
  ASSERT_TRUE(newcomer.Send(BuildRequest("GET", "/healthz")));
  auto reply = newcomer.Read(false, 5s);
  ASSERT_TRUE(reply && reply->status == 200) << "a new client was not served";
  int closed = 0;
  for (auto& conn : idle) closed += conn->ClosedByPeer(5ms);
  EXPECT_GE(closed, kIdle - 256) << "idle connections were not closed to make room";
  EXPECT_FALSE(idle.back()->ClosedByPeer(5ms)) << "the newest idle connection was closed first";

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(20s), 0) << server->Stderr();
}

}  // namespace
