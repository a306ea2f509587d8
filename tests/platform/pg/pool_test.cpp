#include "platform/pg/pool.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/pg/errors.h"
#include "tests/platform/pg/io_runner.h"
#include "tests/platform/pg/silent_server.h"
#include "tests/support/http_client.h"
#include "tests/support/pg.h"

namespace platform::pg {
namespace {

using namespace std::chrono_literals;
using context::Context;
using OwnedParams = std::vector<std::optional<std::string>>;

class PgPoolTest : public ::testing::Test {
 protected:
  // A pool on the test database; `extra` is appended to the URI's query ("&key=value...").
  // Each pool gets an application_name of its own so the server's view can be checked.
  std::shared_ptr<Pool> MakePool(const std::string& extra = "") {
    app_ = test_support::UniqueName("nps_pool");
    auto config = ParseConfig(url_ + "&application_name=" + app_ + extra);
    EXPECT_TRUE(config) << config.error().message();
    auto pool = Pool::Create(io_.executor(), *config);
    EXPECT_TRUE(pool) << pool.error().message();
    pools_.push_back(*pool);
    return *pool;
  }

  void TearDown() override {
    for (auto& pool : pools_) {
      io_.Run([&]() -> Awaitable<void> { co_await pool->Close(); });
    }
  }

  Context::Ptr Timeout(std::chrono::milliseconds after) {
    return Context::WithTimeout(Context::Background(), after, io_.executor());
  }

  auto SpawnQuery(const std::shared_ptr<Pool>& pool, std::string sql, OwnedParams params = {},
                  Context::Ptr ctx = Context::Background()) {
    return io_.Spawn([pool, sql, params, ctx]() -> Awaitable<Result<std::optional<Row>>> {
      std::vector<Param> views;
      for (const auto& p : params) views.push_back(p ? Param(*p) : std::nullopt);
      co_return co_await pool->QueryRow(ctx, sql, views);
    });
  }
  Result<std::optional<Row>> Query(const std::shared_ptr<Pool>& pool, std::string sql,
                                   OwnedParams params = {},
                                   Context::Ptr ctx = Context::Background()) {
    auto f = SpawnQuery(pool, std::move(sql), std::move(params), std::move(ctx));
    EXPECT_EQ(f.wait_for(120s), std::future_status::ready);
    return f.get();
  }
  Status Exec(const std::shared_ptr<Pool>& pool, std::string sql,
              Context::Ptr ctx = Context::Background()) {
    return io_.Run([&]() -> Awaitable<Status> { co_return co_await pool->Exec(ctx, sql); });
  }
  // The value of a one-column, one-row query through the pool, or the error text.
  std::string Value(const std::shared_ptr<Pool>& pool, std::string sql, OwnedParams params = {}) {
    auto row = Query(pool, std::move(sql), std::move(params));
    if (!row) return "error: " + row.error().message();
    if (!*row) return "no row";
    auto text = (*row)->OptText(0);
    if (!text) return "error: " + text.error().message();
    return text->value_or("NULL");
  }
  // The first column of every row that Query delivers, and how the statement ended. The handler
  // fails at row `stop_at` (1-based) when given.
  struct Rows {
    std::vector<std::string> values;
    Status status;
  };
  Rows QueryAll(const std::shared_ptr<Pool>& pool, std::string sql, OwnedParams params = {},
                std::optional<size_t> stop_at = std::nullopt) {
    return io_.Run([&]() -> Awaitable<Rows> {
      std::vector<Param> views;
      for (const auto& p : params) views.push_back(p ? Param(*p) : std::nullopt);
      Rows rows;
      rows.status =
          co_await pool->Query(Context::Background(), sql, views, [&](const Row& row) -> Status {
            rows.values.push_back(row.OptText(0).value_or(std::nullopt).value_or("NULL"));
            if (stop_at && rows.values.size() == *stop_at) return Fail("stopped by the handler");
            return Status();
          });
      co_return rows;
    });
  }
  // The cases of the pipeline test, on `pool` (one connection).
  void PipelineCases(const std::shared_ptr<Pool>& pool);
  int BackendPid(const std::shared_ptr<Pool>& pool) {
    return std::stoi(Value(pool, "SELECT pg_backend_pid()::text"));
  }
  int ServerSessions() {
    return std::stoi(
        admin_.Value("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1", {app_})
            .value_or("-1"));
  }
  // Whether backend `pid` is running a statement that begins with `sql`.
  bool Running(int pid, const std::string& sql) {
    return admin_.Value(
               "SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND state = 'active'"
               " AND starts_with(query, $2)",
               {std::to_string(pid), sql}) == "1";
  }
  bool BackendGone(int pid) {
    return admin_.Value("SELECT count(*) FROM pg_stat_activity WHERE pid = $1",
                        {std::to_string(pid)}) == "0";
  }
  // Holds an advisory lock that statements "SELECT pg_advisory_xact_lock_shared(<key>)" wait on.
  std::string LockStatement() {
    return "SELECT pg_advisory_xact_lock_shared(" + std::to_string(lock_key_) + ")";
  }
  void HoldLock() { admin_.Query("SELECT pg_advisory_lock(" + std::to_string(lock_key_) + ")"); }
  void FreeLock() { admin_.Query("SELECT pg_advisory_unlock(" + std::to_string(lock_key_) + ")"); }
  std::string MarkerTable() {
    std::string name = test_support::UniqueName("nps_marker");
    admin_.Query("CREATE TABLE " + name + " (v int)");
    return name;
  }

  pg_test::IoRunner io_;
  std::string url_ = test_support::TestDatabaseUrl();
  test_support::PgTestConnection admin_;
  std::string app_;
  int64_t lock_key_ = 0x6e7073000000 + getpid();
  std::vector<std::shared_ptr<Pool>> pools_;
};

TEST_F(PgPoolTest, TextParametersRoundTripInEveryExecMode) {
  const OwnedParams values = {"plain", "", std::nullopt, "ünïcødé ✓", "quote ' and \\ back", "$1"};
  for (const char* mode :
       {"cache_statement", "cache_describe", "describe_exec", "exec", "simple_protocol"}) {
    SCOPED_TRACE(mode);
    auto pool = MakePool(std::string("&default_query_exec_mode=") + mode);
    for (const auto& value : values) {
      SCOPED_TRACE(value.value_or("NULL"));
      auto row = Query(pool, "SELECT $1::text IS NULL, $1::text", {value});
      ASSERT_TRUE(row) << row.error().message();
      ASSERT_TRUE(*row);
      EXPECT_EQ((*row)->Bool(0).value_or(false), !value.has_value());
      auto text = (*row)->OptText(1);
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, value);
    }
  }
}

// Sent NUL-terminated, a text with a NUL would arrive cut short and could match a different
// value (an id followed by "%00..." would find its row): the statement fails instead.
TEST_F(PgPoolTest, TextParametersWithANulFailInEveryExecMode) {
  for (const char* mode :
       {"cache_statement", "cache_describe", "describe_exec", "exec", "simple_protocol"}) {
    SCOPED_TRACE(mode);
    auto pool = MakePool(std::string("&default_query_exec_mode=") + mode);
    int pid = BackendPid(pool);
    auto row = Query(pool, "SELECT $1::text = 'ab'", {std::string("ab\0cd", 5)});
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().message(), "pg: parameter $1 holds a NUL byte");
    EXPECT_EQ(BackendPid(pool), pid);
  }
}

TEST_F(PgPoolTest, QueryDeliversEveryRowInOrderInEveryExecMode) {
  for (const char* mode :
       {"cache_statement", "cache_describe", "describe_exec", "exec", "simple_protocol"}) {
    SCOPED_TRACE(mode);
    auto pool = MakePool(std::string("&default_query_exec_mode=") + mode);
    // Twice: a statement's first run prepares it, the second finds it cached.
    for (int round = 0; round < 2; ++round) {
      Rows none = QueryAll(pool, "SELECT g::text FROM generate_series(1, $1::int) g", {"0"});
      ASSERT_TRUE(none.status) << none.status.error().message();
      EXPECT_TRUE(none.values.empty());
      Rows three = QueryAll(pool, "SELECT g::text FROM generate_series(1, $1::int) g", {"3"});
      ASSERT_TRUE(three.status) << three.status.error().message();
      EXPECT_EQ(three.values, (std::vector<std::string>{"1", "2", "3"}));
      Rows nulls = QueryAll(pool, "SELECT NULL::text UNION ALL SELECT 'x'");
      ASSERT_TRUE(nulls.status);
      EXPECT_EQ(nulls.values, (std::vector<std::string>{"NULL", "x"}));
    }
    Rows no_rows = QueryAll(pool, "CREATE TEMP TABLE nps_query_none (v int)");
    EXPECT_TRUE(no_rows.status) << "a statement without rows succeeds with none";
    EXPECT_TRUE(no_rows.values.empty());
  }
}

// Rows reach the handler as the server sends them, not once the statement is over: those sent
// before a failure have been seen, and a handler that stops early leaves a usable connection.
TEST_F(PgPoolTest, QueryStreamsRowsAndStopsCleanly) {
  for (const char* mode : {"cache_statement", "exec", "simple_protocol"}) {
    SCOPED_TRACE(mode);
    auto pool = MakePool(std::string("&default_query_exec_mode=") + mode + "&pool_max_conns=1");
    int pid = BackendPid(pool);
    for (int round = 0; round < 2; ++round) {
      Rows failed =
          QueryAll(pool, "SELECT (10 / ($1::int - g))::text FROM generate_series(1, 9) g", {"5"});
      ASSERT_FALSE(failed.status);
      EXPECT_EQ(SqlState(failed.status.error()), "22012");
      EXPECT_EQ(failed.values, (std::vector<std::string>{"2", "3", "5", "10"}));

      Rows stopped = QueryAll(pool, "SELECT g::text FROM generate_series(1, 20000) g", {}, 2);
      ASSERT_FALSE(stopped.status);
      EXPECT_EQ(stopped.status.error().message(), "stopped by the handler");
      EXPECT_EQ(stopped.values, (std::vector<std::string>{"1", "2"}));
      EXPECT_EQ(Value(pool, "SELECT 'after'"), "after");
    }
    EXPECT_EQ(BackendPid(pool), pid);
  }
}

TEST_F(PgPoolTest, ReadsEachTypeAndRefusesNullForRequiredTargets) {
  auto pool = MakePool();
  auto row = Query(pool,
                   "SELECT 'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'::uuid, 42::int4, "
                   "9000000000::int8, true, false, "
                   "'2024-05-06 07:08:09.123456+00'::timestamptz, NULL::int, NULL::timestamptz, "
                   "NULL::text, 'abc'::text, 'infinity'::timestamptz");
  ASSERT_TRUE(row) << row.error().message();
  ASSERT_TRUE(*row);
  const Row& r = **row;
  EXPECT_EQ(r.Text(0).value_or(""), "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
  EXPECT_EQ(r.Int(1).value_or(0), 42);
  EXPECT_EQ(r.Int(2).value_or(0), 9000000000);
  EXPECT_EQ(r.Bool(3).value_or(false), true);
  EXPECT_EQ(r.Bool(4).value_or(true), false);
  using namespace std::chrono;
  EXPECT_EQ(r.Time(5).value_or(system_clock::time_point{}),
            sys_days(2024y / 5 / 6) + 7h + 8min + 9s + 123456us);
  EXPECT_EQ(r.OptInt(6).value_or(1), std::nullopt);
  EXPECT_EQ(r.OptTime(7).value_or(system_clock::now()), std::nullopt);
  EXPECT_EQ(r.OptText(8).value_or("x"), std::nullopt);

  struct Failure {
    const char* what;
    Status status;
    const char* error;
  };
  auto status = [](const auto& result) -> Status {
    if (result) return {};
    return std::unexpected(result.error());
  };
  const Failure failures[] = {
      {"Int on NULL", status(r.Int(6)), "column 6 is NULL"},
      {"Time on NULL", status(r.Time(7)), "column 7 is NULL"},
      {"Text on NULL", status(r.Text(8)), "column 8 is NULL"},
      {"Bool on NULL", status(r.Bool(8)), "column 8 is NULL"},
      {"Int on text", status(r.Int(9)), "column 9: not an integer: \"abc\""},
      {"Bool on text", status(r.Bool(9)), "column 9: not a boolean: \"abc\""},
      {"Time on infinity", status(r.Time(10)), "column 10: cannot parse timestamp \"infinity\""},
      {"out of range", status(r.Text(11)), "column 11 out of range (11 columns)"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.what);
    ASSERT_FALSE(f.status);
    EXPECT_EQ(f.status.error().message(), f.error);
  }
}

// The instant must not depend on the session's time zone, including historical offsets with
// seconds (Amsterdam before 1937) and half-hour ones.
// A record read by the names of its columns, whatever order the statement gives them in.
TEST_F(PgPoolTest, ScanReadsARecordByColumnName) {
  struct Record {
    std::string id;
    int64_t count = 0;
    std::optional<int64_t> score;
    std::optional<std::string> note;
    bool valid = false;
    std::chrono::system_clock::time_point at;
  };
  constexpr auto kColumns = std::tuple{
      Column{"id", &Record::id},       Column{"count", &Record::count},
      Column{"score", &Record::score}, Column{"note", &Record::note},
      Column{"valid", &Record::valid}, Column{"at", &Record::at},
  };
  auto pool = MakePool();
  auto row = Query(pool,
                   "SELECT true AS valid, NULL::text AS note, 'x' AS id, 7 AS score, "
                   "'2024-05-06 07:08:09+00'::timestamptz AS at, 3::int8 AS count");
  ASSERT_TRUE(row && *row);
  Record rec;
  auto scanned = (*row)->Scan(rec, kColumns);
  ASSERT_TRUE(scanned) << scanned.error().message();
  EXPECT_EQ(rec.id, "x");
  EXPECT_EQ(rec.count, 3);
  EXPECT_EQ(rec.score, 7);
  EXPECT_EQ(rec.note, std::nullopt);
  EXPECT_TRUE(rec.valid);
  using namespace std::chrono;
  EXPECT_EQ(rec.at, sys_days(2024y / 5 / 6) + 7h + 8min + 9s);

  struct Failure {
    const char* name;
    std::string sql;
    const char* error;
  };
  const Failure failures[] = {
      {"a column missing", "SELECT 'x' AS id", "no column \"count\""},
      {"NULL for a required field",
       "SELECT 'x' AS id, NULL::int8 AS count, 1 AS score, 'n' AS note, true AS valid, now() AS at",
       "count: column 1 is NULL"},
      {"the wrong type",
       "SELECT 'x' AS id, 1 AS count, 1 AS score, 'n' AS note, 'maybe' AS valid, now() AS at",
       "valid: column 4: not a boolean: \"maybe\""},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    auto failing = Query(pool, f.sql);
    ASSERT_TRUE(failing && *failing);
    Record ignored;
    auto st = (*failing)->Scan(ignored, kColumns);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), f.error);
  }
}

TEST_F(PgPoolTest, InstantsIndependentOfSessionTimeZone) {
  using namespace std::chrono;
  const std::pair<const char*, system_clock::time_point> instants[] = {
      {"2024-05-06 07:08:09.5+00", sys_days(2024y / 5 / 6) + 7h + 8min + 9s + 500ms},
      {"1900-01-01 00:00:00+00", sys_days(1900y / 1 / 1)},
      {"1969-12-31 23:59:59.999999+00", sys_days(1970y / 1 / 1) - 1us},
  };
  for (const char* zone : {"UTC", "Asia/Kathmandu", "America/St_Johns", "Europe/Amsterdam"}) {
    SCOPED_TRACE(zone);
    auto pool = MakePool(std::string("&TimeZone=") + zone);
    for (const auto& [text, expected] : instants) {
      SCOPED_TRACE(text);
      auto row = Query(pool, "SELECT $1::timestamptz, $1::timestamptz::text", {text});
      ASSERT_TRUE(row && *row);
      auto t = (*row)->Time(0);
      ASSERT_TRUE(t) << t.error().message();
      EXPECT_EQ(*t, expected) << "server text: " << (*row)->Text(1).value_or("?");
    }
  }
}

// A server whose default output style is not ISO still gives correct instants.
TEST_F(PgPoolTest, ServerDefaultDateStyleIsSwitchedToIso) {
  test_support::ScratchDatabase scratch("nps_datestyle");
  admin_.Query("ALTER DATABASE " + scratch.name() + " SET DateStyle = 'SQL, DMY'");
  auto config = ParseConfig(test_support::WithDatabase(url_, scratch.name()));
  ASSERT_TRUE(config);
  auto pool = Pool::Create(io_.executor(), *config);
  ASSERT_TRUE(pool);
  auto row = Query(*pool,
                   "SELECT '2024-05-06 07:08:09+00'::timestamptz, "
                   "current_setting('DateStyle')");
  ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().message());
  using namespace std::chrono;
  EXPECT_EQ((*row)->Time(0).value_or(system_clock::time_point{}),
            sys_days(2024y / 5 / 6) + 7h + 8min + 9s);
  EXPECT_EQ((*row)->Text(1).value_or(""), "ISO, DMY");
  io_.Run([&]() -> Awaitable<void> { co_await (*pool)->Close(); });
}

TEST(PgParseTimestampTest, IsoOutputForms) {
  using namespace std::chrono;
  struct Case {
    const char* text;
    std::optional<system_clock::time_point> value;
  };
  const Case cases[] = {
      {"2024-05-06 07:08:09+02", sys_days(2024y / 5 / 6) + 5h + 8min + 9s},
      {"2024-05-06 07:08:09.1-03:30", sys_days(2024y / 5 / 6) + 10h + 38min + 9s + 100ms},
      {"1900-01-01 00:19:32+00:19:32", sys_days(1900y / 1 / 1)},
      {"2262-01-01 00:00:00+00", sys_days(2262y / 1 / 1)},
      // Beyond the clock's range: an error, never a wrapped-around instant.
      {"12345-01-01 00:00:00+00", std::nullopt},
      {"0044-03-15 12:00:00+00 BC", std::nullopt},
      {"2263-01-01 00:00:00+00", std::nullopt},
      {"2024-05-06 07:08:09", sys_days(2024y / 5 / 6) + 7h + 8min + 9s},  // timestamp: UTC
      {"2024-02-30 00:00:00+00", std::nullopt},
      {"2024-05-06T07:08:09+00", std::nullopt},
      {"2024-05-06 07:08:09.+00", std::nullopt},
      {"2024-05-06 07:08:09+00 junk", std::nullopt},
      {"infinity", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseTimestamp(c.text);
    ASSERT_EQ(t.has_value(), c.value.has_value());
    if (t) {
      EXPECT_EQ(*t, *c.value);
    }
  }
}

TEST_F(PgPoolTest, NoRowIsItsOwnOutcomeAndErrorsCarryTheirSqlState) {
  auto pool = MakePool();
  struct Case {
    const char* sql;
    OwnedParams params;
    const char* sqlstate;  // nullptr: the no-row outcome
  };
  const Case cases[] = {
      {"SELECT 1 WHERE false", {}, nullptr},
      {"SELECT 1 FROM pg_class WHERE relname = $1", {"nps_no_such_relation"}, nullptr},
      {"SELECT * FROM nps_no_such_table", {}, "42P01"},
      {"SELECT $1::uuid", {"not-a-uuid"}, "22P02"},
      {"SELEC 1", {}, "42601"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto row = Query(pool, c.sql, c.params);
    if (c.sqlstate == nullptr) {
      ASSERT_TRUE(row) << row.error().message();
      EXPECT_FALSE(row->has_value());
    } else {
      ASSERT_FALSE(row);
      EXPECT_EQ(SqlState(row.error()), c.sqlstate) << row.error().message();
      EXPECT_TRUE(row.error().message().starts_with("ERROR: ")) << row.error().message();
      EXPECT_EQ(SqlState(row.error().Wrap("outer")), c.sqlstate);
    }
  }
  EXPECT_EQ(SqlState(Error("no state here")), "");
}

TEST_F(PgPoolTest, ServerErrorsLeaveTheConnectionInThePool) {
  auto pool = MakePool();
  int pid = BackendPid(pool);
  const char* failing[] = {"SELECT 1/0", "SELECT 1; SELECT * FROM nps_nope; SELECT 2",
                           "SELECT $1::int"};
  for (const char* sql : failing) {
    SCOPED_TRACE(sql);
    bool takes_param = std::string_view(sql).find('$') != std::string_view::npos;
    auto row = Query(pool, sql, takes_param ? OwnedParams{"x"} : OwnedParams{});
    EXPECT_FALSE(row);
    EXPECT_FALSE(Exec(pool, sql));
    EXPECT_EQ(BackendPid(pool), pid);
  }
  // A statement whose execution failed stays prepared and serves good values.
  EXPECT_EQ(Value(pool, "SELECT $1::int", {"5"}), "5");
  auto stats = pool->stats();
  EXPECT_EQ(stats.open, 1);
  EXPECT_EQ(stats.idle, 1);
}

TEST_F(PgPoolTest, ExecSendsTheWholeTextAsOneImplicitTransaction) {
  auto pool = MakePool();
  std::string table = test_support::UniqueName("nps_exec");
  ASSERT_TRUE(Exec(pool, "CREATE TABLE " + table + " (v int);\n\nINSERT INTO " + table +
                             " VALUES (1); -- trailing comment"));
  EXPECT_EQ(admin_.Value("SELECT count(*) FROM " + table), "1");
  // A failing statement undoes the earlier ones of the same text.
  auto failed = Exec(pool, "INSERT INTO " + table + " VALUES (2); SELECT 1/0");
  ASSERT_FALSE(failed);
  EXPECT_EQ(SqlState(failed.error()), "22012");
  EXPECT_EQ(admin_.Value("SELECT count(*) FROM " + table), "1");
  EXPECT_TRUE(Exec(pool, "-- ping"));
  admin_.Query("DROP TABLE " + table);
}

TEST_F(PgPoolTest, EleventhStatementWaitsUntilAConnectionReturns) {
  auto pool = MakePool("&pool_max_conns=10");
  HoldLock();
  std::vector<std::future<Result<std::optional<Row>>>> blocked;
  for (int i = 0; i < 10; ++i) blocked.push_back(SpawnQuery(pool, LockStatement()));
  ASSERT_TRUE(pg_test::WaitUntil([&] { return pool->stats().in_use == 10; }));
  auto eleventh = SpawnQuery(pool, "SELECT 11");
  ASSERT_TRUE(pg_test::WaitUntil([&] { return pool->stats().waiting == 1; }));
  EXPECT_EQ(ServerSessions(), 10);
  EXPECT_NE(eleventh.wait_for(0s), std::future_status::ready);

  FreeLock();
  ASSERT_EQ(eleventh.wait_for(60s), std::future_status::ready);
  auto row = eleventh.get();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Int(0).value_or(0), 11);
  for (auto& f : blocked) EXPECT_TRUE(f.get());
  EXPECT_LE(pool->stats().open, 10);
}

TEST_F(PgPoolTest, ManyConcurrentCallersShareTenConnections) {
  auto pool = MakePool("&pool_max_conns=10");
  std::vector<std::future<Result<std::optional<Row>>>> calls;
  for (int i = 0; i < 200; ++i) {
    calls.push_back(SpawnQuery(pool, "SELECT $1::int * 2", {std::to_string(i)}));
  }
  for (int i = 0; i < 200; ++i) {
    auto row = calls[i].get();
    ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().message());
    EXPECT_EQ((*row)->Int(0).value_or(-1), 2 * i);
  }
  EXPECT_LE(pool->stats().open, 10);
  EXPECT_EQ(pool->stats().in_use, 0);
}

// A statement completes on its caller's loop: the loop that opened the connection (and that
// runs the pool's own work) is not needed for it, so a busy loop delays no other loop's
// statements and no completion crosses threads.
TEST_F(PgPoolTest, StatementsCompleteOnTheCallersLoopWhileThePoolsLoopIsBlocked) {
  pg_test::IoRunner home(1);
  auto config = ParseConfig(url_);
  ASSERT_TRUE(config) << config.error().message();
  auto created = Pool::Create(home.executor(), *config);
  ASSERT_TRUE(created) << created.error().message();
  auto pool = *created;
  auto select = [&](int n) -> Awaitable<Result<std::optional<Row>>> {
    std::string value = std::to_string(n);
    std::vector<Param> params{Param(value)};
    co_return co_await pool->QueryRow(Timeout(20s), "SELECT $1::int", params);
  };
  // Opened on the home loop, by a statement that runs there.
  ASSERT_TRUE(home.Run([&] { return select(1); }));

  std::promise<void> release;
  auto released = release.get_future().share();
  asio::post(home.executor(), [released] { released.wait(); });
  for (int n = 2; n <= 4; ++n) {
    auto row = io_.Run([&] { return select(n); }, 30s);
    ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().message());
    EXPECT_EQ((*row)->Int(0).value_or(0), n);
  }
  release.set_value();
  home.Run([&]() -> Awaitable<void> { co_await pool->Close(); });
}

// A caller that gives up while waiting for a connection must not reach the server.
TEST_F(PgPoolTest, WaiterWhoseContextEndsFailsWithoutReachingTheServer) {
  auto pool = MakePool("&pool_max_conns=1");
  std::string marker = MarkerTable();
  std::string insert = "INSERT INTO " + marker + " VALUES (1) RETURNING v";

  auto cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  auto at_once = Query(pool, insert, {}, cancelled);
  ASSERT_FALSE(at_once);
  EXPECT_EQ(at_once.error().message(), "context canceled");

  HoldLock();
  auto blocker = SpawnQuery(pool, LockStatement());
  ASSERT_TRUE(pg_test::WaitUntil([&] { return pool->stats().in_use == 1; }));

  auto late = Query(pool, insert, {}, Timeout(100ms));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "context deadline exceeded");
  EXPECT_TRUE(late.error().Is(Error::Kind::kDeadlineExceeded));

  auto leaving = Context::WithCancel(Context::Background());
  auto waiting = SpawnQuery(pool, insert, {}, leaving);
  ASSERT_TRUE(pg_test::WaitUntil([&] { return pool->stats().waiting == 1; }));
  leaving->Cancel();
  auto left = waiting.get();
  ASSERT_FALSE(left);
  EXPECT_TRUE(left.error().Is(Error::Kind::kCanceled));
  EXPECT_EQ(pool->stats().waiting, 0);

  FreeLock();
  EXPECT_TRUE(blocker.get());
  EXPECT_EQ(admin_.Value("SELECT count(*) FROM " + marker), "0");
  admin_.Query("DROP TABLE " + marker);
}

TEST_F(PgPoolTest, ContextEndingBeforeSendLeavesTheConnectionUnharmed) {
  auto pool = MakePool();
  std::string marker = MarkerTable();
  int pid = BackendPid(pool);
  auto result = io_.Run([&]() -> Awaitable<Status> {
    auto lease = co_await pool->Acquire(Context::Background());
    if (!lease) co_return std::unexpected(lease.error());
    auto ctx = Context::WithCancel(Context::Background());
    ctx->Cancel();
    co_return co_await (*lease)->Exec(ctx, "INSERT INTO " + marker + " VALUES (1)");
  });
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(Error::Kind::kTimeout));
  EXPECT_EQ(result.error().message(), "statement not sent: context canceled");
  EXPECT_EQ(BackendPid(pool), pid);
  EXPECT_EQ(admin_.Value("SELECT count(*) FROM " + marker), "0");
  admin_.Query("DROP TABLE " + marker);
}

// A statement whose context ends at the server fails at once; the pool has the server cancel it
// and, once the connection is idle again, hands that same connection to the next caller, which
// (with one connection) waits for it: no new session.
TEST_F(PgPoolTest, StatementCutOffAtTheServerIsCancelledAndItsConnectionReused) {
  struct Case {
    const char* name;
    bool cancel;  // cancel the context instead of letting its deadline pass
    Error::Kind kind;
    const char* error;
  };
  const Case cases[] = {
      {"deadline", false, Error::Kind::kTimeout,
       "statement interrupted: context deadline exceeded"},
      {"cancel", true, Error::Kind::kCanceled, "statement interrupted: context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = MakePool("&pool_max_conns=1");
    int pid = BackendPid(pool);
    std::shared_ptr<Context> ctx =
        c.cancel ? Context::WithCancel(Context::Background())
                 : Context::WithTimeout(Context::Background(), 300ms, io_.executor());
    auto sleeping = SpawnQuery(pool, "SELECT pg_sleep(600)", {}, ctx);
    if (c.cancel) {
      ASSERT_TRUE(pg_test::WaitUntil([&] { return Running(pid, "SELECT pg_sleep(600)"); }));
      ctx->Cancel();
    }
    auto result = sleeping.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(c.kind));
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(BackendPid(pool), pid);
    // Without the cancel request the sleep would outlast the statement above by far.
    EXPECT_FALSE(Running(pid, "SELECT pg_sleep(600)"));
    auto stats = pool->stats();
    EXPECT_EQ(stats.opened, 1);
    EXPECT_EQ(stats.recovered, 1);
    EXPECT_EQ(stats.unrecovered, 0);
  }
}

// Many interrupted statements, in the modes that send them differently (prepared on first use
// inside a pipeline, prepared before, unnamed, simple): each connection is recovered, none is
// replaced, no later statement is hit by a cancel meant for an earlier one, and the statement
// cache still matches the server.
TEST_F(PgPoolTest, InterruptedStatementsLeaveThePoolWithItsConnections) {
  for (const char* mode : {"cache_statement", "exec", "simple_protocol"}) {
    SCOPED_TRACE(mode);
    auto pool = MakePool(std::string("&default_query_exec_mode=") + mode + "&pool_max_conns=2");
    int interrupted = 0;
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 5; ++i) {
        auto cut = Query(pool, "SELECT pg_sleep($1::float8) IS NULL, " + std::to_string(i), {"600"},
                         Timeout(40ms));
        ASSERT_FALSE(cut);
        // Cut off while running, or (on a loaded machine) ended before the statement was sent,
        // which interrupts nothing.
        ASSERT_TRUE(cut.error().Is(Error::Kind::kTimeout) ||
                    cut.error().Is(Error::Kind::kDeadlineExceeded))
            << cut.error().message();
        if (cut.error().message().starts_with("statement interrupted")) ++interrupted;
        EXPECT_EQ(Value(pool, "SELECT $1::int + " + std::to_string(i), {"1"}),
                  std::to_string(1 + i));
      }
    }
    ASSERT_TRUE(pg_test::WaitUntil([&] { return pool->stats().recovering == 0; }));
    auto stats = pool->stats();
    EXPECT_LE(stats.opened, 2);
    EXPECT_EQ(stats.recovered, interrupted);
    EXPECT_EQ(stats.unrecovered, 0);
    EXPECT_GT(interrupted, 0);
  }
}

// Several statements in one flight on a leased connection: each statement's first row in order;
// the first error names its statement, and the server skips the rest up to the sync (they share
// its implicit transaction, so nothing of the flight remains); a statement of a failed explicit
// transaction, or an interrupted flight, leaves a connection the pool recovers and reuses.
TEST_F(PgPoolTest, PipelineReturnsEachFirstRowAndStopsAtTheFirstErrorInEveryExecMode) {
  for (const char* mode : {"cache_statement", "exec", "simple_protocol"}) {
    SCOPED_TRACE(mode);
    PipelineCases(MakePool(std::string("&pool_max_conns=1&default_query_exec_mode=") + mode));
  }
}

void PgPoolTest::PipelineCases(const std::shared_ptr<Pool>& pool) {
  const int pid = BackendPid(pool);
  const std::string marker = MarkerTable();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, OwnedParams>> statements;
    std::chrono::milliseconds deadline;  // 0: none
    std::string outcome;                 // the rows joined by ",", or "error <statement>: <text>"
    std::string stored;                  // the marker table's values afterwards
  };
  const std::vector<Case> cases = {
      {"rows in order",
       {{"SELECT 1 WHERE false", {}},
        {"SELECT $1::text", {"dois"}},
        {"INSERT INTO " + marker + " VALUES (3) RETURNING v", {}}},
       0ms,
       "no row,dois,3",
       "3"},
      {"error in the middle",
       {{"INSERT INTO " + marker + " VALUES (4)", {}},
        {"SELECT 1/0", {}},
        {"INSERT INTO " + marker + " VALUES (5)", {}}},
       0ms,
       "error 1: ERROR: division by zero (SQLSTATE 22012)",
       "3"},
      {"explicit transaction aborted",
       {{"BEGIN", {}}, {"INSERT INTO " + marker + " VALUES (6)", {}}, {"SELECT 1/0", {}}},
       0ms,
       "error 2: ERROR: division by zero (SQLSTATE 22012)",
       "3"},
      {"rows again, by name when cached",
       {{"SELECT 1 WHERE false", {}},
        {"SELECT $1::text", {"tres"}},
        {"SELECT count(*) FROM " + marker, {}}},
       0ms,
       "no row,tres,1",
       "3"},
      {"deadline mid-flight",
       {{"INSERT INTO " + marker + " VALUES (7)", {}}, {"SELECT pg_sleep(600)", {}}},
       300ms,
       "error -1: statement interrupted: context deadline exceeded",
       "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context::Ptr ctx = c.deadline.count() > 0 ? Timeout(c.deadline) : Context::Background();
    std::string outcome = io_.Run([&]() -> Awaitable<std::string> {
      auto lease = co_await pool->Acquire(Context::Background());
      if (!lease) co_return "no lease: " + lease.error().message();
      std::vector<std::vector<Param>> params(c.statements.size());
      std::vector<Connection::Pipelined> statements;
      for (size_t i = 0; i < c.statements.size(); ++i) {
        for (const auto& p : c.statements[i].second) params[i].push_back(Param(*p));
        statements.push_back({c.statements[i].first, params[i]});
      }
      int failed = -2;
      auto rows = co_await (*lease)->Pipeline(ctx, statements, &failed);
      if (!rows) co_return "error " + std::to_string(failed) + ": " + rows.error().message();
      std::string joined;
      for (const auto& row : *rows) {
        if (!joined.empty()) joined += ",";
        joined += row ? row->OptText(0).value_or(std::nullopt).value_or("NULL") : "no row";
      }
      co_return joined;
    });
    EXPECT_EQ(outcome, c.outcome);
    // The connection came back and serves the next statement outside any transaction.
    EXPECT_EQ(BackendPid(pool), pid);
    EXPECT_EQ(Value(pool, "SELECT string_agg(v::text, ',' ORDER BY v) FROM " + marker), c.stored);
    EXPECT_FALSE(Running(pid, "SELECT pg_sleep(600)"));
  }
  EXPECT_EQ(pool->stats().opened, 1);
  admin_.Query("DROP TABLE " + marker);
}

// The effect of a statement cancelled while it runs is rolled back with it.
TEST_F(PgPoolTest, StatementCancelledMidRunTakesNoEffect) {
  auto pool = MakePool("&pool_max_conns=1");
  std::string marker = MarkerTable();
  int pid = BackendPid(pool);
  auto ctx = Context::WithCancel(Context::Background());
  const std::string script = "INSERT INTO " + marker + " VALUES (1); SELECT pg_sleep(600)";
  auto running =
      io_.Spawn([&]() -> Awaitable<Status> { co_return co_await pool->Exec(ctx, script); });
  ASSERT_TRUE(pg_test::WaitUntil([&] { return Running(pid, script); }));
  ctx->Cancel();
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(Error::Kind::kCanceled));
  EXPECT_EQ(Value(pool, "SELECT count(*)::text FROM " + marker), "0");
  EXPECT_EQ(BackendPid(pool), pid);
  EXPECT_EQ(admin_.Value("SELECT count(*) FROM " + marker), "0");
  admin_.Query("DROP TABLE " + marker);
}

// A statement that swallows the cancel keeps running: the connection cannot be recovered in
// time, so it is closed (with a second cancel request, which ends that statement) and replaced.
TEST_F(PgPoolTest, ConnectionWhoseCancelIsNotConfirmedIsClosed) {
  auto pool = MakePool("&pool_max_conns=1");
  int pid = BackendPid(pool);
  auto ctx = Context::WithCancel(Context::Background());
  const std::string stubborn =
      "DO $$ BEGIN BEGIN PERFORM pg_sleep(600); EXCEPTION WHEN query_canceled THEN NULL; END;"
      " PERFORM pg_sleep(600); END $$";
  auto running =
      io_.Spawn([&]() -> Awaitable<Status> { co_return co_await pool->Exec(ctx, stubborn); });
  ASSERT_TRUE(pg_test::WaitUntil([&] { return Running(pid, stubborn); }));
  ctx->Cancel();
  EXPECT_FALSE(running.get());
  ASSERT_TRUE(pg_test::WaitUntil([&] { return pool->stats().unrecovered == 1; }));
  EXPECT_TRUE(pg_test::WaitUntil([&] { return BackendGone(pid); }));
  EXPECT_NE(BackendPid(pool), pid);
  auto stats = pool->stats();
  EXPECT_EQ(stats.opened, 2);
  EXPECT_EQ(stats.recovered, 0);
  EXPECT_EQ(stats.open, 1);
}

// A host that stops answering while connections to it are idle: each idle connection's ping
// gives up after its own short time-out, so the caller goes through all of them and on to a
// new connection (which times out connecting) long before its own deadline.
TEST_F(PgPoolTest, IdleConnectionsOfAHungHostAreGivenUpQuickly) {
  const std::string port = std::getenv("NPS_TEST_PG_PORT") ? std::getenv("NPS_TEST_PG_PORT") : "";
  ASSERT_FALSE(port.empty());
  pg_test::HangingRelay relay(std::stoi(port));
  ASSERT_NE(relay.port(), 0);
  std::string url = url_;
  const std::string direct = ":" + port + "/";
  ASSERT_NE(url.find(direct), std::string::npos) << url;
  url.replace(url.find(direct), direct.size(), ":" + std::to_string(relay.port()) + "/");
  auto config = ParseConfig(url + "&connect_timeout=1&pool_max_conns=3");
  ASSERT_TRUE(config) << config.error().message();
  auto created = Pool::Create(io_.executor(), *config);
  ASSERT_TRUE(created);
  auto pool = *created;
  pools_.push_back(pool);

  HoldLock();
  std::vector<std::future<Result<std::optional<Row>>>> held;
  for (int i = 0; i < 3; ++i) held.push_back(SpawnQuery(pool, LockStatement()));
  ASSERT_TRUE(pg_test::WaitUntil([&] { return pool->stats().in_use == 3; }));
  FreeLock();
  for (auto& f : held) ASSERT_TRUE(f.get());
  ASSERT_EQ(pool->stats().idle, 3);
  std::this_thread::sleep_for(1200ms);  // idle long enough to be pinged before use

  relay.Hang();
  auto st = Exec(pool, "SELECT 1", Timeout(12s));
  ASSERT_FALSE(st);
  // Not the caller's deadline: the pings ran out first, then the attempt at a new connection.
  EXPECT_EQ(st.error().message(),
            "failed to connect (user \"postgres\", database \"postgres\"): timed out after 1s");
  EXPECT_EQ(pool->stats().open, 0);
}

TEST_F(PgPoolTest, TerminatedBackendIsReplaced) {
  struct Case {
    const char* name;
    std::chrono::milliseconds idle;
  };
  // After more than a second idle, the ping finds the dead connection before the statement;
  // without the pause the first statement may meet it and fail, and the next gets a new one.
  const Case cases[] = {{"idle past the ping threshold", 1200ms}, {"reused at once", 0ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = MakePool();
    int pid = BackendPid(pool);
    admin_.Query("SELECT pg_terminate_backend($1::int)", {std::to_string(pid)});
    ASSERT_TRUE(pg_test::WaitUntil([&] { return BackendGone(pid); }));
    std::this_thread::sleep_for(c.idle);
    auto first = Query(pool, "SELECT pg_backend_pid()");
    if (c.idle > 1s) {
      ASSERT_TRUE(first) << first.error().message();
    }
    int new_pid = BackendPid(pool);
    EXPECT_NE(new_pid, pid);
    EXPECT_EQ(pool->stats().open, 1);
  }
}

TEST_F(PgPoolTest, ConnectionsThatMustNotBeKeptAreClosed) {
  struct Case {
    const char* name;
    std::string settings;
    std::string statement;
  };
  const Case cases[] = {
      {"idle limit, by the health check",
       "&pool_max_conn_idle_time=100ms&pool_health_check_period=50ms", "SELECT 1"},
      {"lifetime, by the health check",
       "&pool_max_conn_lifetime=100ms&pool_health_check_period=50ms", "SELECT 1"},
      {"past its age on return", "&pool_max_conn_lifetime=-1s", "SELECT 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = MakePool(c.settings);
    ASSERT_TRUE(Exec(pool, c.statement));
    EXPECT_TRUE(pg_test::WaitUntil([&] { return pool->stats().open == 0; }));
    EXPECT_TRUE(pg_test::WaitUntil([&] { return ServerSessions() == 0; }));
  }
  // With the defaults the connection stays.
  auto pool = MakePool();
  ASSERT_TRUE(Exec(pool, "SELECT 1"));
  EXPECT_EQ(pool->stats().idle, 1);
}

// A connection that comes back inside a transaction, sound or failed, is rolled back off the
// caller's path and reused: its writes and its locks are gone, and the next statement runs on the
// same session, outside any transaction.
TEST_F(PgPoolTest, ConnectionLeftInsideATransactionIsRolledBackAndReused) {
  struct Case {
    const char* name;
    std::string tail;  // after the insert and the lock, in the same simple query
  };
  const Case cases[] = {{"open", ""}, {"failed", "; SELECT 1/0"}};
  std::string marker = MarkerTable();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = MakePool("&pool_max_conns=1");
    int pid = BackendPid(pool);
    (void)Exec(pool, "BEGIN; INSERT INTO " + marker + " VALUES (1); SELECT pg_advisory_xact_lock(" +
                         std::to_string(lock_key_) + ")" + c.tail);
    ASSERT_TRUE(pg_test::WaitUntil([&] { return pool->stats().recovered == 1; }));
    EXPECT_EQ(BackendPid(pool), pid);
    EXPECT_EQ(Value(pool, "SELECT pg_current_xact_id_if_assigned() IS NULL"), "t")
        << "the next statement ran inside the old transaction";
    EXPECT_EQ(admin_.Value("SELECT count(*) FROM " + marker), "0");
    EXPECT_EQ(admin_.Value("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND "
                           "pid = $1",
                           {std::to_string(pid)}),
              "0");
    auto stats = pool->stats();
    EXPECT_EQ(stats.opened, 1);
    EXPECT_EQ(stats.unrecovered, 0);
  }
  admin_.Query("DROP TABLE " + marker);
}

// What the pool's metrics read: connections opened, closed and failed to open since creation,
// and every Acquire's wait.
TEST_F(PgPoolTest, CountsConnectionsAndObservesWaits) {
  metrics::Histogram waits(std::make_shared<const std::vector<double>>(std::vector<double>{1}));
  auto kept = MakePool();
  kept->ObserveWaits(&waits);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Exec(kept, "SELECT 1"));
  PoolStats s = kept->stats();
  EXPECT_EQ(s.opened, 1u);
  EXPECT_EQ(s.closed, 0u);
  EXPECT_EQ(s.open_failed, 0u);
  EXPECT_EQ(waits.Take().count, 3u);

  auto short_lived = MakePool("&pool_max_conn_lifetime=-1s");  // closed on every return
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Exec(short_lived, "SELECT 1"));
  EXPECT_TRUE(pg_test::WaitUntil([&] { return short_lived->stats().closed == 2; }));
  EXPECT_EQ(short_lived->stats().opened, 2u);

  auto config =
      ParseConfig("postgres://nobody@127.0.0.1:" + std::to_string(test_support::FreePort()) +
                  "/x?sslmode=disable");
  ASSERT_TRUE(config);
  auto unreachable = Pool::Create(io_.executor(), *config);
  ASSERT_TRUE(unreachable);
  pools_.push_back(*unreachable);
  (*unreachable)->ObserveWaits(&waits);
  EXPECT_FALSE(Exec(*unreachable, "SELECT 1"));
  EXPECT_EQ((*unreachable)->stats().open_failed, 1u);
  EXPECT_EQ((*unreachable)->stats().opened, 0u);
  EXPECT_EQ(waits.Take().count, 4u);  // a failed wait is observed too
}

TEST_F(PgPoolTest, CloseWaitsForConnectionsInUse) {
  auto pool = MakePool("&pool_max_conns=1");
  HoldLock();
  auto in_use = SpawnQuery(pool, LockStatement());
  ASSERT_TRUE(pg_test::WaitUntil([&] { return pool->stats().in_use == 1; }));
  auto waiter = SpawnQuery(pool, "SELECT 1");
  ASSERT_TRUE(pg_test::WaitUntil([&] { return pool->stats().waiting == 1; }));

  auto closing = io_.Spawn([&]() -> Awaitable<void> { co_await pool->Close(); });
  auto waited = waiter.get();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "closed pool");
  auto after = Query(pool, "SELECT 1");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "closed pool");
  // The statement in flight holds the close up until it comes back.
  EXPECT_NE(closing.wait_for(0s), std::future_status::ready);

  FreeLock();
  EXPECT_TRUE(in_use.get());
  ASSERT_EQ(closing.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(pool->stats().open, 0);
  EXPECT_TRUE(pg_test::WaitUntil([&] { return ServerSessions() == 0; }));
  io_.Run([&]() -> Awaitable<void> { co_await pool->Close(); });  // again: returns at once
}

TEST_F(PgPoolTest, PreparedStatementsStayWithinTheCacheCapacity) {
  struct Case {
    std::string settings;
    int max_prepared;
  };
  const Case cases[] = {
      {"&statement_cache_capacity=2", 2},
      {"&statement_cache_capacity=0", 0},
      {"&default_query_exec_mode=exec", 0},
      {"&default_query_exec_mode=simple_protocol", 0},
      {"", 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    auto pool = MakePool("&pool_max_conns=1" + c.settings);
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 5; ++i) {
        std::string sql = "SELECT $1::int + " + std::to_string(i);
        EXPECT_EQ(Value(pool, sql, {"10"}), std::to_string(10 + i));
      }
    }
    int prepared = std::stoi(Value(pool, "SELECT count(*)::text FROM pg_prepared_statements"));
    EXPECT_LE(prepared, c.max_prepared);
    if (c.max_prepared > 0) {
      EXPECT_GE(prepared, std::min(c.max_prepared, 2));
    }
  }
}

// libpq ignores connect_timeout in non-blocking mode: the pool's own timer must end the attempt.
TEST_F(PgPoolTest, ConnectTimeoutEndsAHangingConnect) {
  pg_test::SilentServer server;
  ASSERT_NE(server.port(), 0);
  auto config = ParseConfig("postgres://nobody@127.0.0.1:" + std::to_string(server.port()) +
                            "/nowhere?sslmode=disable&connect_timeout=1");
  ASSERT_TRUE(config);
  auto pool = Pool::Create(io_.executor(), *config);
  ASSERT_TRUE(pool);
  pools_.push_back(*pool);
  auto st = Exec(*pool, "SELECT 1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to connect (user \"nobody\", database \"nowhere\"): timed out after 1s");
  EXPECT_EQ((*pool)->stats().open, 0);
}

// Statements dropped behind the cache's back (DEALLOCATE ALL) fail once, then are prepared again.
TEST_F(PgPoolTest, StatementCacheRecoversFromStatementsDroppedOnTheServer) {
  auto pool = MakePool("&pool_max_conns=1");
  EXPECT_EQ(Value(pool, "SELECT $1::int + 1", {"1"}), "2");
  ASSERT_TRUE(Exec(pool, "DEALLOCATE ALL"));
  auto dropped = Query(pool, "SELECT $1::int + 1", {"1"});
  ASSERT_FALSE(dropped);
  EXPECT_EQ(SqlState(dropped.error()), "26000");
  EXPECT_EQ(Value(pool, "SELECT $1::int + 1", {"1"}), "2");
}

}  // namespace
}  // namespace platform::pg
