/*
 * Checks that an exception from a handler becomes a 500 and a report on stderr, while AbortHandler
 * passes through with neither. The table test captures stderr around each run and compares the
 * status, the number of surplus status writes and the start of the report. The last test calls
 * FormatPanicReport directly to fix its layout with and without colours.
 */
#include "platform/http/middleware/recoverer.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/response_recorder.h"
#include "tests/support/run_to_end.h"

namespace platform::http::middleware {
namespace {

using test_support::ResponseRecorder;
using test_support::RunToEnd;

// Not derived from std::exception, so there is no what() to print and the report names the type
// instead.
struct Custom {};

TEST(Recoverer, TurnsFailuresInto500AndReportsThem) {
  struct Case {
    std::string name;
    Handler handler;
    std::string connection;  // the request's Connection header, empty for none
    int status;              // 0: no status written
    std::string report;      // the start of the report, empty for none
    // Only the case that fails after sending 200 sets this to 1: its late 500 is counted by the
    // recorder but does not replace the status.
    int superfluous = 0;
  };
  const std::vector<Case> cases = {
      {"std::exception",
       [](ResponseWriter&, Request&) -> Awaitable<void> {
         throw std::runtime_error("boom");
         co_return;
       },
       "", 500, "\n panic: boom\n"},
      {"anything else",
       [](ResponseWriter&, Request&) -> Awaitable<void> {
         throw Custom{};
         co_return;
       },
       "", 500,
       "\n panic: exception of type platform::http::middleware::(anonymous namespace)::Custom\n"},
      // The status already sent stays; the 500 reaches the writer as a second status.
      {"after the status",
       [](ResponseWriter& w, Request&) -> Awaitable<void> {
         w.WriteHeader(200);
         w.Write("partial");
         throw std::runtime_error("late");
         co_return;
       },
       "", 200, "\n panic: late\n", 1},
      {"upgrade",
       [](ResponseWriter&, Request&) -> Awaitable<void> {
         throw std::runtime_error("ws");
         co_return;
       },
       "Upgrade", 0, "\n panic: ws\n"},
      {"upgrade compared exactly",
       [](ResponseWriter&, Request&) -> Awaitable<void> {
         throw std::runtime_error("ws");
         co_return;
       },
       "upgrade", 500, "\n panic: ws\n"},
      {"no failure",
       [](ResponseWriter& w, Request&) -> Awaitable<void> {
         w.WriteHeader(204);
         co_return;
       },
       "", 204, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handler handler = Recoverer()(c.handler);
    Request req;
    if (!c.connection.empty()) req.headers.Add("Connection", c.connection);
    ResponseRecorder w;
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(RunToEnd(handler(w, req)));
    // The capture is taken back before any expectation runs and on every pass, because gtest
    // allows one stderr capture at a time.
    std::string err = ::testing::internal::GetCapturedStderr();
    // With the header "Upgrade" the failure is reported but no status is written, so 0 is
    // expected; "upgrade" does not match and gets the ordinary 500.
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.superfluous_write_headers(), c.superfluous);
    // The late failure is left out here, as its status is 200 and its body already holds
    // "partial".
    if (c.status == 500) {
      EXPECT_EQ(w.body(), "");
    }
    if (c.report.empty()) {
      EXPECT_EQ(err, "");
    } else {
      // Only the start is compared, since the frames and addresses after it vary between builds.
      EXPECT_EQ(err.substr(0, c.report.size()), c.report);
      // The call stack follows; it names the frame that caught the failure.
      EXPECT_NE(err.find("Recover"), std::string::npos) << err;
    }
  }
}

TEST(Recoverer, LetsAbortHandlerThrough) {
  Handler handler = Recoverer()([](ResponseWriter&, Request&) -> Awaitable<void> {
    throw AbortHandler{};
    co_return;
  });
  Request req;
  ResponseRecorder w;
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(RunToEnd(handler(w, req)), AbortHandler);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The writer must be untouched: a status written here would start a reply that the handler asked
  // to abandon.
  EXPECT_EQ(w.status(), 0);
}

TEST(Recoverer, ReportLayout) {
  // Without colours the stack text is appended as given, after an empty line.
  EXPECT_EQ(FormatPanicReport("boom", " 0# f\n", false), "\n panic: boom\n\n 0# f\n");
  std::string coloured = FormatPanicReport("boom", " 0# f", true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  // Colour codes may surround this text but must not split it.
  EXPECT_NE(coloured.find(" panic: boom"), std::string::npos);
  EXPECT_EQ(coloured.back(), 'm');  // colours are reset at the end
}

}  // namespace
}  // namespace platform::http::middleware
