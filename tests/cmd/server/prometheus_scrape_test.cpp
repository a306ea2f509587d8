// A real Prometheus server (Debian's) scrapes the service's metrics listener and answers a
// query whose counter moves after requests.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/http_client.h"
#include "tests/support/pg.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::Fetch;
namespace fs = std::filesystem;

// The full path of `program` on PATH, or empty.
std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  // The first directory with an executable match wins, as in a shell lookup. With PATH unset the
  // stream is empty and the loop body does not run.
  for (std::string dir; std::getline(dirs, dir, ':');) {
    fs::path candidate = fs::path(dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

// Starts from an empty map and not from a copy of the test's environment, so a caller has to add
// each setting its process needs, such as DATABASE_URL.
std::map<std::string, std::string> PathOnly() {
  std::map<std::string, std::string> env;
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  env["TZ"] = "UTC";
  return env;
}

// Polls `done` every 50 ms until it holds or `timeout` passes.
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last try after the deadline catches a condition that came true during the final sleep, and
  // makes `done` run at least once even with a zero timeout.
  return done();
}

// The value of an instant query with one series, as Prometheus answers it over its HTTP API.
std::optional<double> QueryValue(uint16_t port, const std::string& escaped_query) {
  // The query is pasted into the URL as it is, so it must already be percent-encoded.
  auto r = Fetch(port, "GET", "/api/v1/query?query=" + escaped_query);
  if (!r || r->status != 200) return std::nullopt;
  std::smatch m;
  // The API sends a sample as a time and a quoted number: "value":[1700000000.5,"6"] gives 6. An
  // empty result has no such pair and returns nullopt, just like a failed request, so callers can
  // simply poll again.
  static const std::regex value(R"re("value":\[[0-9.]+,"([0-9.e+-]+)"\])re");
  if (!std::regex_search(r->body, m, value)) return std::nullopt;
  return std::stod(m[1].str());
}

class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / test_support::UniqueName("nps-prometheus")) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(PrometheusScrape, AQueryShowsTheCounterMovingAfterRequests) {
  std::string prometheus = FindOnPath("prometheus");
  ASSERT_FALSE(prometheus.empty()) << "prometheus is missing: scripts/setup --metrics installs it";

  uint16_t port = test_support::FreePort();
  uint16_t metrics_port = test_support::FreePort();
  test_support::ProcessOptions server_options;
  server_options.args = {NPS_SERVER_BINARY};
  server_options.env = PathOnly();
  server_options.env["DATABASE_URL"] = test_support::TestDatabaseUrl();
  server_options.env["ADDR"] = "127.0.0.1:" + std::to_string(port);
  server_options.env["METRICS_ADDR"] = "127.0.0.1:" + std::to_string(metrics_port);
  ChildProcess server(std::move(server_options));
  // Any reply from the metrics listener will do here, whatever its status.
  ASSERT_TRUE(PollUntil([&] { return Fetch(metrics_port, "GET", "/metrics").has_value(); }, 30s))
      << server.Stderr();

  // Declared before the scraper, so it is destroyed after it, and the directory outlasts the
  // process object that works in it.
  TempDir dir;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Prometheus starts. The one-second scrape interval lets the counter show up well within the
  // 60-second waits.
  std::ofstream(dir.path() / "prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
         "scrape_configs:\n  - job_name: nps\n    static_configs:\n"
         "      - targets: ['127.0.0.1:"
      << metrics_port << "']\n";
  uint16_t prometheus_port = test_support::FreePort();
  test_support::ProcessOptions options;
  options.args = {prometheus, "--config.file=" + (dir.path() / "prometheus.yml").string(),
                  "--storage.tsdb.path=" + (dir.path() / "data").string(),
                  "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port),
                  "--log.level=warn"};
  options.env = PathOnly();
  options.cwd = dir.path().string();
  ChildProcess scraper(std::move(options));
  ASSERT_TRUE(PollUntil(
      [&] {
        auto ready = Fetch(prometheus_port, "GET", "/-/ready");
        return ready && ready->status == 200;
      },
      60s))
      << scraper.Stderr();

  // Decodes to http_requests_total{job="nps",route="/healthz",code="200"}. The job label comes
  // from the job_name in the configuration above, and the two must agree. The labels narrow the
  // result to the one series that QueryValue reads.
  const std::string query =
      "http_requests_total%7Bjob%3D%22nps%22%2Croute%3D%22%2Fhealthz%22%2Ccode%3D%22200%22%7D";
  ASSERT_EQ(Fetch(port, "GET", "/healthz")->status, 200);  // so that the series exists
  std::optional<double> before;
  // Being ready does not mean that a scrape has happened yet, so the first value has to be waited
  // for.
  ASSERT_TRUE(PollUntil(
      [&] {
        before = QueryValue(prometheus_port, query);
        return before.has_value();
      },
      60s))
      << scraper.Stderr();

  constexpr int kRequests = 5;
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(Fetch(port, "GET", "/healthz")->status, 200);
  std::optional<double> after;
  EXPECT_TRUE(PollUntil(
      [&] {
        after = QueryValue(prometheus_port, query);
        // With a first value of 1, the query must reach at least 6. Until a later scrape has seen
        // all five requests it may still answer with an older value, which is why this polls.
        return after && *after >= *before + kRequests;
      },
      60s))
      << "before " << *before << ", after " << after.value_or(-1);

  // The scraper stops first, so it is not still scraping while the server shuts down. It only has
  // to exit, whereas the server must exit with status 0.
  scraper.Signal(SIGTERM);
  EXPECT_TRUE(scraper.Wait(30s).has_value());
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(20s), 0);
}

}  // namespace
