// The log line: local date and time as YYYY/MM/DD HH:MM:SS, one space, the message, one line
// feed; each line reaches standard error whole.
#include "platform/log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/stderr_redirect.h"

namespace platform::log {
namespace {

// Sets the process's time zone for the test's duration.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(LogLine, DateTimeInTheLocalZoneThenTheMessage) {
  constexpr long long k2024_02_29_23_59_58_utc = 1709251198;
  struct Case {
    const char* tz;
    const char* message;
    const char* line;
  };
  const Case cases[] = {
      {"UTC0", "bye", "2024/02/29 23:59:58 bye\n"},
      // Three hours behind UTC: the same instant is still the day before in local time.
      {"BRT3", "listening on :8080", "2024/02/29 20:59:58 listening on :8080\n"},
      {"UTC0", "already ended\n", "2024/02/29 23:59:58 already ended\n"},  // not doubled
      {"UTC0", "", "2024/02/29 23:59:58 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TimeZone zone(c.tz);
    EXPECT_EQ(FormatLine(c.message, k2024_02_29_23_59_58_utc), c.line);
  }
}

TEST(LogLine, PrintWritesWholeLinesToStandardErrorFromAnyThread) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr int kThreads = 4, kLines = 100;  // well within a pipe's buffer: nothing blocks
  {
    test_support::StderrRedirect redirect(fds[1]);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) Print("thread " + std::to_string(t) + " line " + "x");
      });
    }
    for (auto& th : threads) th.join();
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(fds[0]);

  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread [0-3] line x)");
  std::istringstream lines(text);
  int count = 0;
  for (std::string l; std::getline(lines, l); ++count) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace platform::log
