#include "platform/http/middleware/access_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/http/middleware/real_ip.h"
#include "platform/http/middleware/request_id.h"
#include "platform/http/router/router.h"
#include "tests/support/response_recorder.h"
#include "tests/support/run_to_end.h"

namespace platform::http::middleware {
namespace {

using test_support::ResponseRecorder;

using namespace std::chrono_literals;

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void CloseWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  // Everything until the write end is closed.
  std::string ReadAll() {
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    return text;
  }
  int fds[2] = {-1, -1};
};

std::string FakeHash(const std::optional<net::IPAddress>& address) {
  return address ? "hash(" + net::FormatIP(*address) + ")" : "hash()";
}

AccessLogEntry SampleEntry() {
  AccessLogEntry e;
  // 2026-12-20T18:50:46.000123Z
  e.time = std::chrono::system_clock::time_point(1797792646s + 123us);
  e.request_id = "host/abc-000001";
  e.method = "PATCH";
  e.route = "/api/nps/{produto}/{id}";
  e.path = "/api/nps/a%2Fb/1";
  e.status = 200;
  e.bytes = 11;
  e.duration = 1834us;
  e.remote_ip = net::ParseIP("192.0.2.1");
  e.user_agent = "Mozilla/5.0";
  return e;
}

TEST(AccessLog, FormatsOneJsonObject) {
  struct Case {
    std::string name;
    std::function<void(AccessLogEntry&)> change;
    std::string want;
  };
  const std::string kHead =
      R"({"time":"2026-12-20T18:50:46.000123Z","request_id":"host/abc-000001",)";
  const std::vector<Case> cases = {
      {"every field", [](AccessLogEntry&) {},
       kHead +
           R"("method":"PATCH","route":"/api/nps/{produto}/{id}","path":"/api/nps/a%2Fb/1",)"
           R"("status":200,"bytes":11,"duration_us":1834,"ip_hash":"H","user_agent":"Mozilla/5.0"})"},
      // Whatever a client sends stays one valid JSON line: quotes, control bytes and bytes that
      // are not UTF-8 are escaped.
      {"hostile texts",
       [](AccessLogEntry& e) {
         e.method = "G\"ET";
         e.path = "/a\nb";
         e.user_agent = "x\xff\x01y";
         e.request_id = "";
       },
       R"({"time":"2026-12-20T18:50:46.000123Z","request_id":"",)"
       R"("method":"G\"ET","route":"/api/nps/{produto}/{id}","path":"/a\nb",)"
       R"("status":200,"bytes":11,"duration_us":1834,"ip_hash":"H","user_agent":"x\ufffd\u0001y"})"},
      {"abandoned reply",
       [](AccessLogEntry& e) {
         e.status = 0;
         e.bytes = 0;
       },
       kHead +
           R"("method":"PATCH","route":"/api/nps/{produto}/{id}","path":"/api/nps/a%2Fb/1",)"
           R"("status":0,"bytes":0,"duration_us":1834,"ip_hash":"H","user_agent":"Mozilla/5.0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccessLogEntry e = SampleEntry();
    c.change(e);
    EXPECT_EQ(FormatAccessLogLine(e, "H"), c.want);
  }
}

TEST(AccessLog, StageLogsWhatTheApplicationSees) {
  Pipe out;
  auto writer = std::make_shared<AccessLogWriter>(
      AccessLogWriter::Options{.fd = out.fds[1], .hash_address = FakeHash});
  Router router;
  router.Use(RequestID());
  router.Use(RealIP());
  router.Use(AccessLog(writer));
  router.Get("/items/{id}", [](ResponseWriter& w, Request&) -> Awaitable<void> {
    w.WriteHeader(201);
    w.Write("12345");
    co_return;
  });
  Handler handler = router.Build();

  struct Case {
    std::string target, path, query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;  // the line after its time, without duration (which varies)
  };
  const std::vector<Case> cases = {
      {"/items/7?secret=1",
       "/items/7",
       "secret=1",
       {{"X-Request-Id", "rid-1"}, {"User-Agent", "curl/8"}},
       R"("request_id":"rid-1","method":"GET","route":"/items/{id}","path":"/items/7",)"
       R"j("status":201,"bytes":5,"ip_hash":"hash(192.0.2.1)","user_agent":"curl/8"})j"},
      // The address a proxy reported is the one hashed, as the store hashes it.
      {"/nowhere",
       "/nowhere",
       "",
       {{"X-Request-Id", "rid-2"}, {"X-Real-IP", "203.0.113.7"}},
       R"("request_id":"rid-2","method":"GET","route":"unmatched","path":"/nowhere",)"
       R"j("status":404,"bytes":19,"ip_hash":"hash(203.0.113.7)","user_agent":""})j"},
      // A megabyte of user agent that is not UTF-8: repaired, then cut at 512 bytes.
      {"/items/8",
       "/items/8",
       "",
       {{"X-Request-Id", "rid-3"}, {"User-Agent", "ab\xFF" + std::string(1 << 20, 'x')}},
       R"("request_id":"rid-3","method":"GET","route":"/items/{id}","path":"/items/8",)"
       R"j("status":201,"bytes":5,"ip_hash":"hash(192.0.2.1)","user_agent":"ab)j" +
           std::string("\uFFFD") + std::string(512 - 5, 'x') + "\"}"},
  };
  for (const Case& c : cases) {
    Request req;
    req.method = "GET";
    req.target = c.target;
    req.path = req.raw_path = c.path;
    req.raw_query = c.query;
    req.remote_ip = net::ParseIP("192.0.2.1");
    for (const auto& [n, v] : c.headers) req.headers.Add(n, v);
    ResponseRecorder w;
    test_support::RunToEnd(handler(w, req));
  }
  writer->Close();
  out.CloseWrite();
  std::string text = out.ReadAll();
  EXPECT_EQ(writer->written(), cases.size());
  size_t start = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << text;
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // Cut the duration out, and the time in front.
    size_t d = line.find(",\"duration_us\":");
    ASSERT_NE(d, std::string::npos) << line;
    size_t d_end = line.find(',', d + 1);
    std::string fixed = line.substr(0, d) + line.substr(d_end);
    EXPECT_TRUE(fixed.starts_with("{\"time\":\"20")) << fixed;
    EXPECT_EQ(fixed.substr(fixed.find(",\"request_id\"") + 1), c.want);
    EXPECT_EQ(line.find("secret"), std::string::npos);
  }
  EXPECT_EQ(start, text.size());
}

// A reader that does not keep up never holds a request up: the queue is bounded, and what does
// not fit is dropped and counted.
TEST(AccessLog, SlowReaderDropsInsteadOfBlocking) {
  Pipe out;
  AccessLogWriter writer(
      {.fd = out.fds[1], .hash_address = FakeHash, .max_queued_bytes = 64 << 10});
  constexpr int kEntries = 20000;  // far beyond the pipe's buffer and the queue
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kEntries; ++i) writer.Push(SampleEntry());
  // Nobody reads yet, so the writer thread is stuck in write(); the pushes still returned.
  EXPECT_GT(writer.dropped(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

  std::thread reader([&] { out.ReadAll(); });
  writer.Close();
  out.CloseWrite();
  reader.join();
  EXPECT_EQ(writer.written() + writer.dropped(), static_cast<uint64_t>(kEntries));
}

// A reader that went away: the lines are dropped and counted, and the process is not killed by
// SIGPIPE.
TEST(AccessLog, ClosedOutputCountsDroppedLines) {
  Pipe out;
  out.CloseRead();
  AccessLogWriter writer({.fd = out.fds[1], .hash_address = FakeHash});
  for (int i = 0; i < 5; ++i) writer.Push(SampleEntry());
  writer.Flush();
  EXPECT_EQ(writer.written(), 0u);
  EXPECT_EQ(writer.dropped(), 5u);
  writer.Close();
  writer.Push(SampleEntry());  // after Close: dropped too
  EXPECT_EQ(writer.dropped(), 6u);
}

}  // namespace
}  // namespace platform::http::middleware
