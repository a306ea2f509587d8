// Prometheus' own checker reads what the registry writes: parse errors and lint findings (a
// counter without _total, a missing HELP, ...) fail the test.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/metrics/process.h"
#include "platform/metrics/registry.h"

namespace platform::metrics {
namespace {

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs `promtool check metrics` with `exposition` on its standard input.
CommandResult PromtoolCheck(const std::string& exposition) {
  char path[] = "/tmp/nps-metrics-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  std::ofstream(path) << exposition;
  close(fd);
  CommandResult r;
  std::string command = std::string("promtool check metrics < ") + path + " 2>&1";
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::filesystem::remove(path);
  return r;
}

TEST(Promtool, AcceptsEveryKindOfMetric) {
  ASSERT_EQ(std::system("command -v promtool >/dev/null"), 0)
      << "promtool is missing: scripts/setup --metrics installs it";
  Registry registry;
  RegisterProcessMetrics(registry);
  auto& requests = registry.AddCounterFamily("http_requests_total", "Requests by route and code.",
                                             {"route", "code"});
  requests.WithLabelValues({"/api/{id}", "200"}).Add(7);
  requests.WithLabelValues({"odd \"quoted\" \\ route\nwith a line feed", "404"}).Inc();
  requests.WithLabelValues({"not utf-8 \xff", "500"}).Inc();
  registry.AddGauge("temperature_celsius", "A value below zero.").Set(-3.5);
  registry.AddGaugeFunc("ratio", "Help with \\ and\na line feed.", [] { return NAN; });
  auto& latency = registry.AddHistogramFamily("http_request_duration_seconds", "Latency.",
                                              {"route"}, LatencyBuckets());
  latency.WithLabelValues({"/healthz"}).Observe(0.0002);
  latency.WithLabelValues({"/healthz"}).Observe(20);
  registry.AddHistogram("empty_seconds", "Never observed.", {1, 2});
  auto& capped = registry.AddCounterFamily("capped_total", "Overflowing.", {"k"}, 1);
  capped.WithLabelValues({"a"}).Inc();
  capped.WithLabelValues({"b"}).Inc();

  std::string text = registry.Expose();
  CommandResult r = PromtoolCheck(text);
  EXPECT_EQ(r.status, 0) << r.output << "\n" << text;
  EXPECT_EQ(r.output, "");
}

TEST(ProcessMetrics, ReadFromProc) {
  double start = ProcessStartTimeSeconds();
  double now = static_cast<double>(std::time(nullptr));
  EXPECT_GT(start, now - 3600);  // this test binary started moments ago
  EXPECT_LE(start, now + 1);
  EXPECT_GT(ResidentMemoryBytes(), 1 << 20);
  double fds = OpenFileDescriptors();
  int extra = ::dup(0);
  EXPECT_EQ(OpenFileDescriptors(), fds + 1);
  ::close(extra);
}

// With every descriptor taken, /proc cannot be opened: the gauges keep a number (the last good
// value; the descriptor count is the limit), never NaN.
TEST(ProcessMetrics, ExhaustedDescriptorsStillGiveNumbers) {
  Registry registry;
  RegisterProcessMetrics(registry);
  // Once before: the sanitizers' run-time checks open files of their own the first time.
  ASSERT_EQ(registry.Expose().find("NaN"), std::string::npos);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(OpenFileDescriptors()) + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
  std::string text = registry.Expose();
  double fds = OpenFileDescriptors();
  for (int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(text.find("NaN"), std::string::npos) << text;
  EXPECT_EQ(fds, static_cast<double>(low.rlim_cur));
  EXPECT_NE(text.find("process_open_fds " + std::to_string(low.rlim_cur) + "\n"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace platform::metrics
