#include "platform/pg/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "platform/pg/pool.h"
#include "tests/platform/pg/io_runner.h"
#include "tests/support/pg.h"

namespace platform::pg {
namespace {

using namespace std::chrono_literals;

std::map<std::string, std::string> AsMap(const KeyValues& kv) {
  return std::map<std::string, std::string>(kv.begin(), kv.end());
}

// PG* variables of the developer's shell must not leak into the expectations.
class PgConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"PGHOST", "PGSERVICE", "PGSSLMODE", "PGTARGETSESSIONATTRS",
                             "PGCONNECT_TIMEOUT", "PGSSLROOTCERT", "PGOPTIONS"}) {
      unsetenv(name);
    }
  }
};

TEST_F(PgConfigTest, ConnectionSettingsGoToLibpq) {
  struct Case {
    const char* input;
    std::map<std::string, std::string> libpq;  // a subset of what must be there
    KeyValues runtime;
  };
  const Case cases[] = {
      {"postgres://bob:s%3Acret@db1:5433,db2/app?sslmode=require&application_name=x&search_path=s1",
       {{"host", "db1,db2"},
        {"port", "5433,"},
        {"dbname", "app"},
        {"user", "bob"},
        {"password", "s:cret"},
        {"sslmode", "require"},
        {"application_name", "x"}},
       {{"search_path", "s1"}}},
      {"postgresql://%2Fvar%2Frun%2Fpg/d%20b", {{"host", "/var/run/pg"}, {"dbname", "d b"}}, {}},
      {"postgres://[::1]:6000/db", {{"host", "::1"}, {"port", "6000"}}, {}},
      // A raw '/' or '@' in a password still parses: user information ends at the last '@'.
      {"postgres://u:pa/s@s@h/db", {{"user", "u"}, {"password", "pa/s@s"}, {"host", "h"}}, {}},
      {"postgres://h/db?database=other", {{"dbname", "other"}}, {}},
      {"host=h port=5 dbname=d user='o\\'brien' password='a b' database=e",
       {{"host", "h"}, {"port", "5"}, {"dbname", "e"}, {"user", "o'brien"}, {"password", "a b"}},
       {}},
      {"host = h   user=u\\ v  work_mem=64kB",
       {{"host", "h"}, {"user", "u v"}},
       {{"work_mem", "64kB"}}},
      {"host=h krbspn=x krbsrvname=y target_session_attrs=prefer-standby",
       {{"krbsrvname", "y"}, {"target_session_attrs", "prefer-standby"}},
       {}},
      {"host=h sslrootcert=system sslmode=require",
       {{"sslrootcert", "/etc/ssl/certs/ca-certificates.crt"}, {"sslmode", "verify-full"}},
       {}},
      // Defaults that libpq would refuse as empty values are filled in.
      {"host=h", {{"sslmode", "prefer"}, {"target_session_attrs", "any"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto config = ParseConfig(c.input);
    ASSERT_TRUE(config) << config.error().message();
    auto libpq = AsMap(config->libpq_params);
    for (const auto& [key, value] : c.libpq) EXPECT_EQ(libpq[key], value) << key;
    EXPECT_EQ(libpq.count("krbspn"), 0u);
    EXPECT_EQ(config->runtime_params, c.runtime);
  }
}

TEST_F(PgConfigTest, PoolAndClientKeysAreTakenOut) {
  auto config = ParseConfig(
      "host=h pool_max_conns=7 pool_min_conns=2 pool_max_conn_lifetime=1h30m "
      "pool_max_conn_idle_time=90s pool_health_check_period=1.5h "
      "pool_max_conn_lifetime_jitter=-1s statement_cache_capacity=0 "
      "description_cache_capacity=3 default_query_exec_mode=simple_protocol");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->pool.max_conns, 7);
  EXPECT_EQ(config->pool.min_conns, 2);
  EXPECT_EQ(config->pool.max_conn_lifetime, 90min);
  EXPECT_EQ(config->pool.max_conn_idle_time, 90s);
  EXPECT_EQ(config->pool.health_check_period, 90min);
  EXPECT_EQ(config->pool.max_conn_lifetime_jitter, -1s);
  EXPECT_EQ(config->statement_cache_capacity, 0);
  EXPECT_EQ(config->description_cache_capacity, 3);
  EXPECT_EQ(config->exec_mode, QueryExecMode::kSimpleProtocol);
  EXPECT_TRUE(config->runtime_params.empty());
  for (const auto& [key, value] : config->libpq_params) {
    EXPECT_FALSE(key.starts_with("pool_")) << key;
  }
}

TEST_F(PgConfigTest, DefaultsWhenTheStringIsSilent) {
  auto config = ParseConfig("");
  ASSERT_TRUE(config) << config.error().message();
  struct stat st;
  std::string expected_host = "localhost";
  for (const char* dir : {"/var/run/postgresql", "/private/tmp", "/tmp"}) {
    if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) {
      expected_host = dir;
      break;
    }
  }
  EXPECT_EQ(AsMap(config->libpq_params)["host"], expected_host);
  EXPECT_EQ(config->statement_cache_capacity, 512);
  EXPECT_EQ(config->description_cache_capacity, 512);
  EXPECT_EQ(config->exec_mode, QueryExecMode::kCacheStatement);

  // PGHOST gives a host: libpq takes it from the environment, so none is set here.
  setenv("PGHOST", "elsewhere", 1);
  auto with_env = ParseConfig("");
  ASSERT_TRUE(with_env);
  EXPECT_EQ(AsMap(with_env->libpq_params).count("host"), 0u);
}

TEST_F(PgConfigTest, ErrorsHaveExactTextsAndNeverThePassword) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {"host=h pool_max_conns=0", "pool_max_conns too small: 0"},
      {"pool_max_conns=-3", "pool_max_conns too small: -3"},
      {"pool_max_conns=abc", "cannot parse pool_max_conns: invalid integer \"abc\""},
      {"pool_max_conns=99999999999",
       "cannot parse pool_max_conns: value \"99999999999\" out of range"},
      {"pool_min_conns=x", "cannot parse pool_min_conns: invalid integer \"x\""},
      {"pool_max_conn_lifetime=5",
       "invalid pool_max_conn_lifetime: missing unit in duration \"5\""},
      {"pool_max_conn_idle_time=abc", "invalid pool_max_conn_idle_time: invalid duration \"abc\""},
      {"pool_health_check_period=5x",
       "invalid pool_health_check_period: unknown unit \"x\" in duration \"5x\""},
      {"pool_max_conn_lifetime_jitter=''",
       "invalid pool_max_conn_lifetime_jitter: invalid duration \"\""},
      {"statement_cache_capacity=many",
       "cannot parse statement_cache_capacity: invalid integer \"many\""},
      {"description_cache_capacity=1.5",
       "cannot parse description_cache_capacity: invalid integer \"1.5\""},
      {"default_query_exec_mode=fast", "invalid default_query_exec_mode: fast"},
      {"sslmode=bogus password=secret",
       "cannot parse connection string \"sslmode=bogus password=xxxxx\": sslmode is invalid"},
      {"postgres://u:secret@h/db?sslmode=nope",
       "cannot parse connection string \"postgres://u:xxxxx@h/db?sslmode=nope\": sslmode is "
       "invalid"},
      {"password = 'se cret' target_session_attrs=sometimes",
       "cannot parse connection string \"password = xxxxx target_session_attrs=sometimes\": "
       "invalid target_session_attrs \"sometimes\""},
      {"postgres://u:secret@h:notaport/db",
       "cannot parse connection string \"postgres://u:xxxxx@h:notaport/db\": invalid port "
       "\"notaport\""},
      {"host=h password='unterminated",
       "cannot parse connection string \"host=h password=xxxxx\": unterminated quoted string"},
      {"postgres://u:p%zz@h/db",
       "cannot parse connection string \"postgres://u:xxxxx@h/db\": invalid percent-encoded "
       "token"},
      {"postgres://h/db?password=secret&connect_timeout=x",
       "cannot parse connection string \"postgres://h/db?password=xxxxx&connect_timeout=x\": "
       "invalid connect_timeout \"x\""},
      {"host", "cannot parse connection string \"host\": missing \"=\" after \"host\""},
      // The password is masked even where the string stops parsing before it.
      {"host x password=secret sslpassword = 'se\\'cret'",
       "cannot parse connection string \"host x password=xxxxx sslpassword = xxxxx\": missing "
       "\"=\" after \"host\""},
      {"postgres://u:secret@h:bad/db?sslpassword=secret&password=secret",
       "cannot parse connection string "
       "\"postgres://u:xxxxx@h:bad/db?sslpassword=xxxxx&password=xxxxx\": invalid port \"bad\""},
      // A percent-encoded key is still the password key, and "password=" inside another
      // key's quoted value is no key at all: the real password after it is masked.
      {"postgres://h/db?pass%77ord=secret&sslmode=nope",
       "cannot parse connection string \"postgres://h/db?pass%77ord=xxxxx&sslmode=nope\": "
       "sslmode is invalid"},
      {"application_name='password=' password='secret' sslmode=nope",
       "cannot parse connection string \"application_name='password=' password=xxxxx "
       "sslmode=nope\": sslmode is invalid"},
      {"application_name='x password=secret",
       "cannot parse connection string \"application_name='x password=xxxxx\": unterminated "
       "quoted string"},
      {"postgres://[::1/db",
       "cannot parse connection string \"postgres://[::1/db\": missing "
       "\"]\" in IPv6 host address"},
      {"host=h servicefile=/nonexistent/file service=x",
       "cannot parse connection string \"host=h servicefile=/nonexistent/file service=x\": "
       "cannot read service file \"/nonexistent/file\": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto config = ParseConfig(c.input);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), c.error);
    EXPECT_EQ(config.error().message().find("secret"), std::string::npos);
  }
}

TEST_F(PgConfigTest, EnvironmentValuesAreCheckedToo) {
  setenv("PGSSLMODE", "sometimes", 1);
  auto config = ParseConfig("host=h");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(),
            "cannot parse connection string \"host=h\": sslmode is invalid");
  // An empty variable counts as unset.
  setenv("PGSSLMODE", "", 1);
  EXPECT_TRUE(ParseConfig("host=h"));
  setenv("PGCONNECT_TIMEOUT", "7", 1);
  auto timed = ParseConfig("host=h");
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->connect_timeout, 7s);
}

TEST_F(PgConfigTest, ServiceFileFillsWhatTheStringLeavesOpen) {
  std::string path = ::testing::TempDir() + "/pg_service_" + std::to_string(getpid()) + ".conf";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(
        "# comment\n[other]\nhost=wrong\n[mine]\nhost=svchost\nport=6543\n"
        "database=svcdb\napplication_name=svcapp\n",
        f);
    std::fclose(f);
  }
  auto config = ParseConfig("servicefile=" + path + " service=mine port=7000");
  std::remove(path.c_str());
  ASSERT_TRUE(config) << config.error().message();
  auto libpq = AsMap(config->libpq_params);
  EXPECT_EQ(libpq["host"], "svchost");
  EXPECT_EQ(libpq["port"], "7000");  // the string wins
  EXPECT_EQ(libpq["dbname"], "svcdb");
  EXPECT_EQ(libpq["application_name"], "svcapp");
  EXPECT_EQ(libpq.count("service"), 0u);

  auto missing = ParseConfig("servicefile=/dev/null service=absent");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("definition of service \"absent\" not found"),
            std::string::npos);
}

TEST(PgDurationTest, SignedSequencesOfNumbersWithUnits) {
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> value;
  };
  const Case cases[] = {
      {"90s", 90s},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"-1s", -1s},
      {"+5ms", 5ms},
      {"0", 0s},
      {"-0", 0s},
      {".5s", 500ms},
      {"1.s", 1s},
      {"2.5m", 150s},
      {"100ns", 100ns},
      {"3us", 3us},
      {"3\xC2\xB5s", 3us},
      {"3\xCE\xBCs", 3us},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"0.000000001s", 1ns},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"s", std::nullopt},
      {"1", std::nullopt},
      {"1x", std::nullopt},
      {"1.5", std::nullopt},
      {".s", std::nullopt},
      {"1s ", std::nullopt},
      {"3000000h", std::nullopt},  // beyond a signed 64-bit count of nanoseconds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    ASSERT_EQ(d.has_value(), c.value.has_value()) << (d ? "" : d.error().message());
    if (d) {
      EXPECT_EQ(*d, *c.value);
    }
  }
}

TEST(PgEscapeOptionTest, WhiteSpaceAndBackslashesAreEscaped) {
  EXPECT_EQ(EscapeOption("a=b c\\d\te"), "a=b\\ c\\\\d\\\te");
}

// Run-time parameters must reach the server, through both forms of the string.
TEST(PgRuntimeParamsTest, ReachTheServer) {
  std::string url = test_support::TestDatabaseUrl();
  ASSERT_FALSE(url.empty());
  auto base = ParseConfig(url);
  ASSERT_TRUE(base) << base.error().message();
  std::string keyword_value;
  for (const auto& [k, v] : base->libpq_params) keyword_value += k + "='" + v + "' ";

  struct Case {
    std::string conn;
    std::string expected;  // application_name|search_path|nps.marker|DateStyle
  };
  const Case cases[] = {
      {keyword_value +
           "application_name=nps_kv search_path='\"a b\", public' nps.marker='x y\\\\z'",
       "nps_kv|\"a b\", public|x y\\z|ISO, MDY"},
      {url + "&application_name=nps_uri&search_path=s1&nps.marker=p%20q%5Cr",
       "nps_uri|s1|p q\\r|ISO, MDY"},
      {url + "&application_name=nps_ds&nps.marker=m&DateStyle=German",
       "nps_ds|\"$user\", public|m|German, DMY"},
  };
  pg_test::IoRunner io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conn);
    auto config = ParseConfig(c.conn);
    ASSERT_TRUE(config) << config.error().message();
    auto pool = Pool::Create(io.executor(), *config);
    ASSERT_TRUE(pool);
    auto row = io.Run([&]() -> Awaitable<Result<std::optional<Row>>> {
      auto ctx = context::Context::Background();
      auto r = co_await (*pool)->QueryRow(
          ctx,
          "SELECT current_setting('application_name') || '|' || current_setting('search_path') "
          "|| '|' || current_setting('nps.marker') || '|' || current_setting('DateStyle')",
          {});
      co_await (*pool)->Close();
      co_return r;
    });
    ASSERT_TRUE(row) << row.error().message();
    ASSERT_TRUE(row->has_value());
    EXPECT_EQ((*row)->Text(0).value_or("?"), c.expected);
  }
}

}  // namespace
}  // namespace platform::pg
