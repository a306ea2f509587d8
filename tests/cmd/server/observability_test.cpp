// The real server with METRICS_ADDR and ACCESS_LOG=stdout: the metrics listener, counters that
// move with requests (checked by promtool too), the access log's lines, and the configuration
// errors of both variables.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/json/reader.h"
#include "tests/support/exposition.h"
#include "tests/support/http_client.h"
#include "tests/support/pg.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::Fetch;
using test_support::HttpResponse;
using test_support::Sample;
namespace fs = std::filesystem;

// The numbers are optional so that a key missing from a line differs from a zero: the tests turn
// an absent duration_us into -1, which fails their check for 0 or more.
struct AccessLine {
  std::string time, request_id, method, route, path, ip_hash, user_agent;
  std::optional<int64_t> status, bytes, duration_us;
};

}  // namespace

namespace platform::json {
// A specialization has to be declared in a namespace that encloses its template, so the anonymous
// namespace is closed above and reopened below. ReadText finds the members of AccessLine through
// this list, so a new log key needs both a member and an entry here.
template <>
struct Fields<AccessLine> {
  static constexpr auto kList = std::tuple{
      Field{"time", &AccessLine::time},       Field{"request_id", &AccessLine::request_id},
      Field{"method", &AccessLine::method},   Field{"route", &AccessLine::route},
      Field{"path", &AccessLine::path},       Field{"status", &AccessLine::status},
      Field{"bytes", &AccessLine::bytes},     Field{"duration_us", &AccessLine::duration_us},
      Field{"ip_hash", &AccessLine::ip_hash}, Field{"user_agent", &AccessLine::user_agent},
  };
};
}  // namespace platform::json

namespace {

// Variables such as ACCESS_LOG or METRICS_ADDR that happen to be set in the developer's shell are
// not copied into the map. Callers put ADDR and the settings under test on top, and a later
// assignment to the same key wins.
std::map<std::string, std::string> BaseEnv() {
  std::map<std::string, std::string> env;
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  env["TZ"] = "UTC";
  env["DATABASE_URL"] = test_support::TestDatabaseUrl();
  return env;
}

std::unique_ptr<ChildProcess> Start(std::map<std::string, std::string> env,
                                    const std::string& stdout_path = "") {
  test_support::ProcessOptions options;
  options.args = {NPS_SERVER_BINARY};
  options.env = std::move(env);
  options.stdout_path = stdout_path;
  return std::make_unique<ChildProcess>(std::move(options));
}

// Polls until `port` answers GET `path`.
std::optional<HttpResponse> WaitForAnswer(uint16_t port, const std::string& path) {
  // Any answer ends the wait, whatever its status. The sleeps alone add up to 10 seconds (1000
  // times 10 ms), and the time spent in failed fetches comes on top.
  for (int i = 0; i < 1000; ++i) {
    if (auto r = Fetch(port, "GET", path)) return r;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// For SHA-256, n becomes 32, so the result has 64 lowercase hex digits. The two-digit format keeps
// leading zeros (byte 0x0a gives "0a"), and buf has room for two digits and the terminating NUL.
std::string Sha256Hex(const std::string& text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_sha256(), nullptr);
  std::string hex;
  char buf[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", d[i]);
    hex += buf;
  }
  return hex;
}

// A status of -1 means there is no exit status: the command could not be started or did not exit
// normally.
struct CommandResult {
  int status = -1;
  std::string output;
};

// Feeds the scrape to promtool through a temporary file and collects both of its output streams,
// so complaints on standard error reach the caller too. If promtool is not on the PATH, the shell
// itself exits with a nonzero status and the calling test fails.
CommandResult PromtoolCheck(const std::string& exposition) {
  fs::path file = fs::temp_directory_path() / test_support::UniqueName("nps-scrape");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool opens it.
  std::ofstream(file) << exposition;
  CommandResult r;
  std::string command = "promtool check metrics < " + file.string() + " 2>&1";
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    // Reads to end of file before pclose, so the command can't block on a full pipe or lose its
    // reader while still writing.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  fs::remove(file);
  return r;
}

// One server for the suite, with both features on; standard output goes to a file.
class Observability : public ::testing::Test {
 public:
  // Runs once, before the first test of the suite. The outcome is only recorded in up_; SetUp
  // turns it into a failure of each test. Since the server is shared, its counters and its output
  // file carry over from one test to the next, so tests compare differences or look for markers of
  // their own.
  static void SetUpTestSuite() {
    port_ = test_support::FreePort();
    metrics_port_ = test_support::FreePort();
    stdout_path_ = (fs::temp_directory_path() / test_support::UniqueName("nps-stdout")).string();
    auto env = BaseEnv();
    env["ADDR"] = "127.0.0.1:" + std::to_string(port_);
    env["METRICS_ADDR"] = "127.0.0.1:" + std::to_string(metrics_port_);
    env["ACCESS_LOG"] = "stdout";
    server_ = Start(env, stdout_path_);
    // If the public port never answers, the metrics port is not polled, so a failed start costs
    // one full wait and not two.
    up_ = WaitForAnswer(port_, "/healthz") && WaitForAnswer(metrics_port_, "/metrics");
  }
  static void TearDownTestSuite() {
    server_.reset();
    fs::remove(stdout_path_);
  }

 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs its requests against
  // a server that is not up.
  void SetUp() override { ASSERT_TRUE(up_) << "the server did not start: " << server_->Stderr(); }

  // The ASSERT macros can't be used in a function that returns a value. A failed scrape is
  // therefore recorded and yields an empty text, in which the caller's lookups then find no
  // series.
  static std::string Scrape() {
    auto r = Fetch(metrics_port_, "GET", "/metrics");
    EXPECT_TRUE(r && r->status == 200);
    return r ? r->body : "";
  }
  // Takes the body before the headers, the reverse of Fetch. When there is no answer, the failure
  // is recorded and a default response returned, so the caller can go on to its own checks.
  static HttpResponse Call(const std::string& method, const std::string& target,
                           const std::string& body = "",
                           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    auto r = Fetch(port_, method, target, headers, body);
    EXPECT_TRUE(r) << method << " " << target;
    return r.value_or(HttpResponse{});
  }
  // The arguments are pasted in without JSON escaping, so they must not contain quotes,
  // backslashes or control characters.
  static std::string PedidoBody(const std::string& produto, const std::string& usuario) {
    return R"({"produto_nome":")" + produto +
           R"(","inquilino_codigo":"t","inquilino_nome":"T","usuario_codigo":")" + usuario +
           R"(","usuario_nome":"U"})";
  }
  // The lines of standard output so far.
  static std::vector<std::string> StdoutLines() {
    // Reads the file from the start on every call. A last line that has no newline yet is returned
    // as well, so a call made while the server is writing may see part of a line.
    std::ifstream in(stdout_path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Static because GoogleTest creates a new fixture object for each test, while the server and its
  // ports have to outlive them all.
  static inline uint16_t port_ = 0, metrics_port_ = 0;
  static inline std::string stdout_path_;
  static inline std::unique_ptr<ChildProcess> server_;
  static inline bool up_ = false;
};

TEST_F(Observability, CountersMoveWithRequests) {
  // A new product name for each run keeps requests left in the database by earlier runs from
  // refusing the first one below.
  std::string produto = test_support::UniqueName("metricas");
  // The baseline: by now the counters already hold the polling from start-up and the requests of
  // tests that ran earlier.
  std::string before = Scrape();

  for (int i = 0; i < 3; ++i) EXPECT_EQ(Call("GET", "/healthz").status, 200);
  EXPECT_EQ(Call("GET", "/nowhere").status, 404);
  auto granted = Call("POST", "/api/nps/pedido", PedidoBody(produto, "u1"));
  std::smatch id;
  // The id is needed to build the next two URLs, hence the fatal check. The raw string needs its
  // own delimiter because the pattern contains a parenthesis followed by a quote, which would end
  // a plain one.
  ASSERT_TRUE(std::regex_search(granted.body, id, std::regex(R"re("id":"([0-9a-f-]{36})")re")))
      << granted.body;
  // The same user asks again while the first request is still open, so this call adds to the
  // route's total and to the refusals, but not to the grants.
  EXPECT_EQ(Call("POST", "/api/nps/pedido", PedidoBody(produto, "u1")).body,
            R"({"pode_abrir":false,"motivo":"pedido_em_aberto"})"
            "\n");
  EXPECT_EQ(Call("GET", "/nps/" + produto + "/" + id[1].str() + "/form").status, 200);
  EXPECT_EQ(
      Call("PATCH", "/api/nps/" + produto + "/" + id[1].str(), R"({"nota":9,"finalizar":true})")
          .status,
      200);
  // A connection kept open while the metrics are read.
  test_support::HttpConnection held(port_);
  // This is the fourth /healthz request. Reading its answer finishes the request while the
  // connection stays open until the end of the test, so the scrape should show an open connection
  // but nothing in flight.
  ASSERT_TRUE(held.Send(test_support::BuildRequest("GET", "/healthz")));
  ASSERT_TRUE(held.Read());

  std::string after = Scrape();
  // A series missing before counts as 0, since a label set may first appear with its first
  // request. One missing afterwards counts as -1: absent then 2 gives 2, but absent both times
  // gives -1, which can't pass for a real increase.
  auto delta = [&](const std::string& series) {
    return Sample(after, series).value_or(-1) - Sample(before, series).value_or(0);
  };
  struct Moved {
    std::string series;
    double by;
  };
  // Routes are labelled by pattern, not by the path requested, and unknown paths share
  // "unmatched". /healthz moves by 4, three from the loop and one from the held connection; its
  // "+Inf" bucket is cumulative and so moves by the same 4. The pedido route moves by 2, one grant
  // and one refusal.
  const Moved moved[] = {
      {R"(http_requests_total{route="/healthz",code="200"})", 4},
      {R"(http_requests_total{route="unmatched",code="404"})", 1},
      {R"(http_requests_total{route="/api/nps/pedido",code="200"})", 2},
      {R"(http_requests_total{route="/nps/{produto}/{id}/form",code="200"})", 1},
      {R"(http_requests_total{route="/api/nps/{produto}/{id}",code="200"})", 1},
      {R"(http_request_duration_seconds_count{route="/api/nps/pedido"})", 2},
      {R"(http_request_duration_seconds_bucket{route="/healthz",le="+Inf"})", 4},
      {"nps_pedidos_granted_total", 1},
      {R"(nps_pedidos_refused_total{motivo="pedido_em_aberto"})", 1},
      {"nps_form_pages_served_total", 1},
      {"nps_respostas_saved_total", 1},
      {"nps_respostas_finished_total", 1},
  };
  for (const auto& m : moved) {
    SCOPED_TRACE(m.series);
    EXPECT_EQ(delta(m.series), m.by) << after;
  }
  // One caller at a time: every script request starts a run of its own, and none is shared.
  EXPECT_EQ(delta("nps_table_script_runs_total") + delta("nps_table_script_shared_total"), 4);
  EXPECT_GE(delta("pg_pool_wait_seconds_count"), 6);  // two checks, insert, two reads, update
  EXPECT_GE(Sample(after, "pg_pool_opened_connections_total").value_or(0), 1);
  EXPECT_GE(Sample(after, "pg_pool_open_connections").value_or(0), 1);
  EXPECT_GE(Sample(after, "http_open_connections").value_or(0), 1);  // the held one
  // Compared as an optional, without a default, so a missing gauge fails here instead of passing
  // as 0. The zero also shows that the scrape does not count itself.
  EXPECT_EQ(Sample(after, "http_requests_in_flight"), 0);
  EXPECT_EQ(Sample(after, "http_access_log_dropped_lines_total"), 0);
  EXPECT_GT(Sample(after, "process_resident_memory_bytes").value_or(0), 1 << 20);
  EXPECT_GT(Sample(after, "process_open_fds").value_or(0), 3);
  EXPECT_GT(Sample(after, "process_start_time_seconds").value_or(0), 1.7e9);
  EXPECT_TRUE(std::regex_search(after, std::regex(R"(\nnps_build_info\{version="[^"]+"\} 1\n)")))
      << after;

  // The output must be empty as well as the status 0, so anything promtool prints fails the test.
  CommandResult checked = PromtoolCheck(after);
  EXPECT_EQ(checked.status, 0) << checked.output;
  EXPECT_EQ(checked.output, "");
}

TEST_F(Observability, MetricsListenerServesOnlyMetrics) {
  auto metrics = Fetch(metrics_port_, "GET", "/metrics", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(metrics->Header("Content-Encoding"), "gzip");
  auto text = test_support::Gunzip(metrics->body);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("# TYPE http_requests_total counter\n"), std::string::npos);

  struct Case {
    uint16_t port;
    std::string method, path;
    int status;
  };
  // On the metrics listener a known path with the wrong method gives 405, while any other path
  // listed gives 404, including /metrics with a trailing slash.
  const Case cases[] = {
      {metrics_port_, "GET", "/", 404},         {metrics_port_, "GET", "/healthz", 404},
      {metrics_port_, "GET", "/metrics/", 404}, {metrics_port_, "POST", "/metrics", 405},
      {port_, "GET", "/metrics", 404},  // never on the public address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = Fetch(c.port, c.method, c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }
}

TEST_F(Observability, AccessLogWritesOneJsonLinePerRequestOnStdoutOnly) {
  std::string marker = test_support::UniqueName("rid");
  Call("GET", "/healthz?secret=1", "", {{"X-Request-Id", marker}, {"User-Agent", "probe/1"}});
  Call("GET", "/static/nowhere.css", "",
       {{"X-Request-Id", marker + "-b"}, {"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}});
  Call("OPTIONS", "/api/nps/pedido", "", {{"X-Request-Id", marker + "-c"}});

  std::vector<std::string> lines;
  std::map<std::string, AccessLine> by_id;
  // The whole file is parsed again each round, so the map is cleared first. Lines without the
  // marker belong to start-up or other tests, and a line that does not parse is left for a later
  // round.
  for (int i = 0; i < 1000 && by_id.size() < 3; ++i) {
    if (i > 0) std::this_thread::sleep_for(10ms);  // the writer thread is asynchronous
    lines = StdoutLines();
    by_id.clear();
    for (const auto& l : lines) {
      AccessLine a;
      if (l.find(marker) != std::string::npos && platform::json::ReadText(l, a)) {
        by_id[a.request_id] = a;
      }
    }
  }
  ASSERT_EQ(by_id.size(), 3u);
  // Covers every line in the file, including those from start-up polling and other tests, not just
  // the three marked ones.
  for (const auto& l : lines) {
    SCOPED_TRACE(l);
    AccessLine a;
    EXPECT_TRUE(platform::json::ReadText(l, a)) << "not one JSON object";
    EXPECT_TRUE(std::regex_match(a.time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
    EXPECT_GE(a.duration_us.value_or(-1), 0);
    EXPECT_FALSE(a.request_id.empty());
    // Never the raw address: the hash, as the store computes it.
    EXPECT_EQ(l.find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(l.find("203.0.113.9"), std::string::npos);
  }
  struct Want {
    std::string id, method, route, path;
    std::optional<int64_t> status, bytes;
    std::string ip, user_agent;
  };
  const Want wants[] = {
      {marker, "GET", "/healthz", "/healthz", 200, 0, "127.0.0.1", "probe/1"},
      {marker + "-b", "GET", "/static/*", "/static/nowhere.css", 404, 19, "203.0.113.9", ""},
      {marker + "-c", "OPTIONS", "unmatched", "/api/nps/pedido", 204, 0, "127.0.0.1", ""},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.id);
    const AccessLine& a = by_id[w.id];
    EXPECT_EQ(a.method, w.method);
    EXPECT_EQ(a.route, w.route);
    EXPECT_EQ(a.path, w.path);
    EXPECT_EQ(a.status, w.status);
    EXPECT_EQ(a.bytes, w.bytes);
    EXPECT_EQ(a.ip_hash, Sha256Hex(w.ip));
    EXPECT_EQ(a.user_agent, w.user_agent);
  }
  // Standard error keeps only the service's log lines.
  std::string err = server_->Stderr();
  // The match spans all of standard error, so a single access line or error there fails it. The
  // server must still be running, since a "bye" line would not match either.
  EXPECT_TRUE(std::regex_match(err, std::regex(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"
                                               R"((metrics )?listening on 127\.0\.0\.1:\d+\n)+)")))
      << err;
}

// Stops the server the whole suite shares, so it has to stay the last test in the suite;
// GoogleTest runs tests in the order they are defined unless told to shuffle.
TEST_F(Observability, ShutdownWritesOutTheAccessLogBeforeBye) {
  std::string marker = test_support::UniqueName("last");
  Call("GET", "/healthz", "", {{"X-Request-Id", marker}});
  server_->Signal(SIGTERM);
  // Once the process has exited its output is complete, so the file can be read once, without the
  // polling used above.
  EXPECT_EQ(server_->Wait(20s), 0);
  up_ = false;  // later tests in this suite would find no server
  std::string all;
  for (const auto& l : StdoutLines()) all += l + "\n";
  EXPECT_NE(all.find("\"request_id\":\"" + marker + "\""), std::string::npos);
  std::string err = server_->Stderr();
  EXPECT_TRUE(err.ends_with(" bye\n")) << err;
  EXPECT_EQ(err.find("shutdown"), std::string::npos) << err;
}

TEST(ObservabilityConfig, Errors) {
  // A port held by a listener of the test's own.
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one at bind, and getsockname then reports which.
  // It comes back in network byte order, hence ntohs.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string held_addr = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    int status;
    std::string stderr_pattern;  // the whole of standard error
  };
  // A rejected ACCESS_LOG value ends with status 2 and a bare message; a metrics address that
  // can't be listened on ends with status 1 and a timestamped line. For the taken port, one or
  // more "listening on" lines must come before the error.
  const Case cases[] = {
      {"ACCESS_LOG other than stdout",
       {{"ACCESS_LOG", "stderr"}},
       2,
       R"(invalid ACCESS_LOG "stderr": the only value is "stdout"\n)"},
      {"ACCESS_LOG in another case", {{"ACCESS_LOG", "STDOUT"}}, 2, R"(invalid ACCESS_LOG .*\n)"},
      {"METRICS_ADDR taken",
       {{"METRICS_ADDR", held_addr}},
       1,
       R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]*listening on [^\n]*\n)+)"
       R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d metrics listen: listen tcp [^\n]*in use\n)"},
      {"METRICS_ADDR without a port",
       {{"METRICS_ADDR", "127.0.0.1"}},
       1,
       R"((.|\n)*metrics listen: [^\n]+\n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = BaseEnv();
    env["ADDR"] = "127.0.0.1:" + std::to_string(test_support::FreePort());
    // Applied last, so a case can override the defaults. The listener opened above has to stay
    // open until the loop ends, or the taken port would be free again.
    for (const auto& [k, v] : c.env) env[k] = v;
    auto server = Start(env);
    EXPECT_EQ(server->Wait(30s), c.status);
    EXPECT_TRUE(std::regex_match(server->Stderr(), std::regex(c.stderr_pattern)))
        << server->Stderr();
  }
  ::close(held);
}

}  // namespace
