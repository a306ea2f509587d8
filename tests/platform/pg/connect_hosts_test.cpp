// Connection strings that name several hosts, one of which accepts connections and then never
// answers: the connect time-out applies to each host, so the next host is still tried.

#include <gtest/gtest.h>

#include <string>

#include "platform/context/context.h"
#include "platform/pg/pool.h"
#include "tests/platform/pg/io_runner.h"
#include "tests/platform/pg/silent_server.h"
#include "tests/support/pg.h"

namespace platform::pg {
namespace {

using context::Context;

// "127.0.0.1:PORT" of the test database.
std::string TestHostPort() {
  std::string url = test_support::TestDatabaseUrl();
  size_t at = url.find('@');
  size_t slash = url.find('/', at == std::string::npos ? 0 : at);
  if (at == std::string::npos || slash == std::string::npos) return "";
  return url.substr(at + 1, slash - at - 1);
}

TEST(PgConnectHosts, AHungHostIsPassedOverAfterItsTimeOut) {
  pg_test::SilentServer hung, also_hung;
  ASSERT_NE(hung.port(), 0);
  ASSERT_NE(also_hung.port(), 0);
  const std::string kHung = "127.0.0.1:" + std::to_string(hung.port());
  const std::string kAlsoHung = "127.0.0.1:" + std::to_string(also_hung.port());
  struct Case {
    const char* name;
    std::string hosts;
    std::string error;  // empty: the connection succeeds
  } cases[] = {
      {"hung, then the database", kHung + "," + TestHostPort(), ""},
      {"two hung hosts, then the database", kHung + "," + kAlsoHung + "," + TestHostPort(), ""},
      {"only hung hosts: the last time-out fails the attempt", kHung + "," + kAlsoHung,
       "failed to connect (user \"postgres\", database \"postgres\"): timed out after 1s"},
  };
  pg_test::IoRunner io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = ParseConfig("postgres://postgres@" + c.hosts +
                              "/postgres?sslmode=disable&connect_timeout=1");
    ASSERT_TRUE(config);
    auto pool = Pool::Create(io.executor(), *config);
    ASSERT_TRUE(pool);
    auto st = io.Run([&]() -> Awaitable<Status> {
      co_return co_await (*pool)->Exec(Context::Background(), "SELECT 1");
    });
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
    io.Run([&]() -> Awaitable<void> { co_await (*pool)->Close(); });
  }
}

}  // namespace
}  // namespace platform::pg
