#include "internal/db/schema.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <boost/asio/post.hpp>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "internal/db/pool.h"
#include "platform/pg/errors.h"
#include "tests/platform/pg/io_runner.h"
#include "tests/support/pg.h"

namespace db {
namespace {

using platform::Awaitable;
using platform::Status;
using platform::context::Context;
using platform::pg::Pool;

// The table of a name the tests know to be valid.
ProductTable T(std::string_view name) { return *ProductTable::FromTableName(name); }

TEST(DbIndexNameTest, ExactWhileTheyFitShortenedAndDistinctBeyond) {
  EXPECT_EQ(IndexName(kRespRecenteIndexPrefix, T("nps_meu_produto")),
            "idx_nps_resp_recente_nps_meu_produto");
  EXPECT_EQ(IndexName(kPedidoAbertoIndexPrefix, T("nps_meu_produto")),
            "idx_nps_pedido_aberto_nps_meu_produto");
  std::string name37 = "nps_" + std::string(37, 'p');
  EXPECT_EQ(IndexName(kPedidoAbertoIndexPrefix, T(name37)), "idx_nps_pedido_aberto_" + name37);
  EXPECT_EQ(IndexName(kRespRecenteIndexPrefix, T(name37)), "idx_nps_resp_recente_" + name37);

  std::set<std::string> names;
  for (const char* tail : {"a", "b", "c"}) {
    auto table = *ProductTable::FromProduto(std::string(50, 'x') + tail);
    for (auto prefix : {kRespRecenteIndexPrefix, kPedidoAbertoIndexPrefix}) {
      std::string index = IndexName(prefix, table);
      EXPECT_LE(index.size(), 63u);
      EXPECT_TRUE(index.starts_with(prefix));
      EXPECT_TRUE(RE2::FullMatch(index, "[a-z0-9_]+")) << index;
      names.insert(index);
    }
  }
  EXPECT_EQ(names.size(), 6u);
}

class EnsureNPSTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = OpenPool();
    ASSERT_TRUE(io_.Run([&]() -> Awaitable<Status> {
      co_return co_await EnsurePgcrypto(Context::Background(), *pool_);
    }));
  }
  void TearDown() override {
    for (auto& p : pools_) io_.Run([&]() -> Awaitable<void> { co_await p->Close(); });
  }
  std::shared_ptr<Pool> OpenPool() {
    auto pool = io_.Run([&]() -> Awaitable<platform::Result<std::shared_ptr<Pool>>> {
      co_return co_await NewPool(Context::Background(), scratch_.url());
    });
    EXPECT_TRUE(pool) << pool.error().message();
    pools_.push_back(*pool);
    return *pool;
  }
  auto SpawnEnsure(std::shared_ptr<Pool> pool, std::string table,
                   Context::Ptr ctx = Context::Background(), asio::any_io_executor on = {},
                   TableCheck check = TableCheck::kScript) {
    return io_.Spawn(
        [pool, table = T(table), ctx, check]() -> Awaitable<Status> {
          co_return co_await EnsureNPSTable(ctx, *pool, table, check);
        },
        on);
  }
  Status Ensure(const std::string& table, TableCheck check = TableCheck::kScript) {
    return SpawnEnsure(pool_, table, Context::Background(), {}, check).get();
  }

  // Everything the script defines for `table`, as comparable text.
  std::vector<test_support::Row> Catalog(const std::string& table) {
    auto rows = db_.Query(
        "SELECT column_name || ' ' || data_type || ' ' || is_nullable || ' ' || "
        "coalesce(column_default, '-') FROM information_schema.columns WHERE table_name = $1 "
        "ORDER BY ordinal_position",
        {table});
    for (auto& r : db_.Query("SELECT indexname || ' ' || indexdef FROM pg_indexes WHERE "
                             "tablename = $1 ORDER BY indexname",
                             {table})) {
      rows.push_back(r);
    }
    for (auto& r : db_.Query("SELECT pg_get_constraintdef(oid) FROM pg_constraint WHERE "
                             "conrelid = $1::regclass ORDER BY 1",
                             {table})) {
      rows.push_back(r);
    }
    return rows;
  }
  std::set<std::string> Indexes(const std::string& table) {
    std::set<std::string> names;
    for (auto& r : db_.Query("SELECT indexname FROM pg_indexes WHERE tablename = $1", {table})) {
      names.insert(*r[0]);
    }
    return names;
  }
  // How many scripts the server has begun to run in this database: an event trigger counts each
  // CREATE TABLE (the script's first statement, which runs even when the table exists) in a
  // sequence, whose increments are seen at once, before the script's transaction ends.
  void CountScriptRuns() {
    db_.Query("CREATE SEQUENCE IF NOT EXISTS test_script_runs");
    db_.Query(
        "CREATE OR REPLACE FUNCTION test_count_script_run() RETURNS event_trigger LANGUAGE plpgsql "
        "AS $$ BEGIN PERFORM nextval('test_script_runs'); END $$");
    db_.Query(
        "CREATE EVENT TRIGGER test_count_script_runs ON ddl_command_start WHEN TAG IN "
        "('CREATE TABLE') EXECUTE FUNCTION test_count_script_run()");
  }
  uint64_t ScriptRuns() {
    auto runs =
        db_.Value("SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM test_script_runs");
    return runs ? std::stoull(*runs) : ~uint64_t{0};
  }
  std::string WaitingScripts(const std::string& table) {
    return db_
        .Value(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
            "wait_event_type = 'Lock' AND query LIKE $1",
            {"CREATE TABLE IF NOT EXISTS " + table + " %"})
        .value_or("?");
  }

  pg_test::IoRunner io_;
  test_support::ScratchDatabase scratch_{"nps_schema"};
  test_support::PgTestConnection db_{scratch_.url()};
  std::shared_ptr<Pool> pool_;
  std::vector<std::shared_ptr<Pool>> pools_;
};

TEST_F(EnsureNPSTableTest, CreatesTheTableOnceAndThenChangesNothing) {
  ASSERT_TRUE(Ensure("nps_meu_produto"));
  auto first = Catalog("nps_meu_produto");
  const std::vector<std::string> columns = {
      "id uuid NO gen_random_uuid()",
      "inquilino_codigo text NO -",
      "inquilino_nome text NO -",
      "usuario_codigo text YES -",
      "usuario_nome text NO -",
      "usuario_email text YES -",
      "usuario_telefone text YES -",
      "status text NO -",
      "pedido_criado_em timestamp with time zone NO now()",
      "respondido_em timestamp with time zone YES -",
      "atualizado_em timestamp with time zone NO now()",
      "nota integer YES -",
      "justificativa text YES -",
      "valida boolean NO true",
      "origem text NO 'widget_iframe'::text",
      "user_agent text YES -",
      "ip_hash text YES -",
  };
  ASSERT_GE(first.size(), columns.size());
  for (size_t i = 0; i < columns.size(); ++i) EXPECT_EQ(*first[i][0], columns[i]);
  EXPECT_EQ(Indexes("nps_meu_produto"),
            (std::set<std::string>{"nps_meu_produto_pkey", "idx_nps_resp_recente_nps_meu_produto",
                                   "idx_nps_pedido_aberto_nps_meu_produto"}));
  ASSERT_TRUE(Ensure("nps_meu_produto"));
  EXPECT_EQ(Catalog("nps_meu_produto"), first);
  // A row in a completed table survives the next run.
  db_.Query(
      "INSERT INTO nps_meu_produto (inquilino_codigo, inquilino_nome, usuario_nome, status) "
      "VALUES ('t', 'T', 'U', 'pedido')");
  ASSERT_TRUE(Ensure("nps_meu_produto"));
  EXPECT_EQ(db_.Value("SELECT count(*) FROM nps_meu_produto"), "1");
}

TEST_F(EnsureNPSTableTest, CompletesAnOlderTable) {
  db_.Query(
      "CREATE TABLE nps_antigo ( id uuid PRIMARY KEY DEFAULT gen_random_uuid(), inquilino_codigo "
      "text NOT NULL, inquilino_nome text NOT NULL, usuario_nome text NOT NULL, usuario_email "
      "text, usuario_telefone text, status text NOT NULL, pedido_criado_em timestamptz NOT NULL "
      "DEFAULT now(), respondido_em timestamptz, atualizado_em timestamptz NOT NULL DEFAULT "
      "now(), nota int, justificativa text, valida bool NOT NULL DEFAULT true, origem text NOT "
      "NULL DEFAULT 'widget_iframe', user_agent text, ip_hash text )");
  db_.Query(
      "INSERT INTO nps_antigo (inquilino_codigo, inquilino_nome, usuario_nome, status) "
      "VALUES ('t', 'T', 'U', 'pedido')");
  // One of the two indexes already exists under its name.
  db_.Query("CREATE INDEX idx_nps_pedido_aberto_nps_antigo ON nps_antigo (inquilino_codigo)");
  auto done = Ensure("nps_antigo");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(db_.Value("SELECT count(*) FROM nps_antigo WHERE usuario_codigo IS NULL"), "1");
  EXPECT_EQ(Indexes("nps_antigo"),
            (std::set<std::string>{"nps_antigo_pkey", "idx_nps_resp_recente_nps_antigo",
                                   "idx_nps_pedido_aberto_nps_antigo"}));
  EXPECT_NE(db_.Value("SELECT indexdef FROM pg_indexes WHERE indexname = "
                      "'idx_nps_resp_recente_nps_antigo'")
                .value_or("")
                .find("(inquilino_codigo, usuario_codigo, respondido_em DESC) WHERE ((status = "
                      "'respondido'::text) AND (valida = true))"),
            std::string::npos);
}

TEST_F(EnsureNPSTableTest, LongNamesKeepTheirOwnIndexes) {
  std::string a = "nps_" + std::string(52, 'l') + "_um";
  std::string b = "nps_" + std::string(52, 'l') + "_do";
  ASSERT_TRUE(Ensure(a));
  ASSERT_TRUE(Ensure(b));
  EXPECT_EQ(Indexes(a).size(), 3u);
  EXPECT_EQ(Indexes(b).size(), 3u);
  EXPECT_EQ(Indexes(a).count(IndexName(kRespRecenteIndexPrefix, T(a))), 1u);
  EXPECT_EQ(Indexes(b).count(IndexName(kPedidoAbertoIndexPrefix, T(b))), 1u);
}

TEST_F(EnsureNPSTableTest, ServerErrorsComeBackUnchanged) {
  db_.Query("CREATE VIEW nps_visao AS SELECT 1 AS id");
  auto failed = Ensure("nps_visao");
  ASSERT_FALSE(failed);
  EXPECT_EQ(platform::pg::SqlState(failed.error()), "42809") << failed.error().message();
}

// With the catalog check a complete table costs no script run, and whatever the script would
// mend is mended by the next call exactly as the script mends it.
TEST_F(EnsureNPSTableTest, CatalogCheckRunsTheScriptOnlyForWhatIsMissing) {
  const std::string table = "nps_catalogo";
  const std::string resp = IndexName(kRespRecenteIndexPrefix, T(table));
  const std::string pedido = IndexName(kPedidoAbertoIndexPrefix, T(table));
  struct Case {
    std::string name;
    std::string damage;  // empty: the table is left complete
  };
  const std::vector<Case> cases = {
      {"complete", ""},
      {"no table", "DROP TABLE " + table},
      {"no usuario_codigo", "ALTER TABLE " + table + " DROP COLUMN usuario_codigo"},
      {"no recent-answer index", "DROP INDEX " + resp},
      {"no open-request index", "DROP INDEX " + pedido},
      {"neither index", "DROP INDEX " + resp + "; DROP INDEX " + pedido},
  };
  ASSERT_TRUE(Ensure(table));
  CountScriptRuns();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script's own repair of the damage, for comparison.
    if (!c.damage.empty()) db_.Query(c.damage);
    ASSERT_TRUE(Ensure(table, TableCheck::kScript));
    const auto by_script = Catalog(table);

    if (!c.damage.empty()) db_.Query(c.damage);
    const uint64_t runs_before = ScriptRuns();
    const uint64_t complete_before = NPSTableScriptCounts().complete;
    auto st = Ensure(table, TableCheck::kCatalog);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(Catalog(table), by_script);
    EXPECT_EQ(ScriptRuns() - runs_before, c.damage.empty() ? 0u : 1u);
    EXPECT_EQ(NPSTableScriptCounts().complete - complete_before, c.damage.empty() ? 1u : 0u);
  }
}

// A relation of the table's name in a schema that is not where new tables go does not count:
// the script would create the table in the first schema of the search path.
TEST_F(EnsureNPSTableTest, CatalogCheckLooksInTheSchemaNewTablesGoTo) {
  db_.Query("CREATE SCHEMA outro");
  // A pool whose sessions create tables in "outro" (a run-time parameter of the connection).
  const std::string& url = scratch_.url();
  const std::string in_outro =
      url.starts_with("postgres")
          ? url + (url.find('?') == std::string::npos ? "?" : "&") + "search_path=outro"
          : url + " search_path=outro";
  auto other = io_.Run([&]() -> Awaitable<platform::Result<std::shared_ptr<Pool>>> {
    co_return co_await NewPool(Context::Background(), in_outro);
  });
  ASSERT_TRUE(other) << other.error().message();
  pools_.push_back(*other);
  const std::string table = "nps_em_outro";
  ASSERT_TRUE(SpawnEnsure(*other, table, Context::Background(), {}, TableCheck::kScript).get());
  ASSERT_EQ(
      db_.Value("SELECT count(*) FROM pg_tables WHERE schemaname = 'outro' AND tablename = $1",
                {table}),
      "1");
  // public has none: the catalog check on the default path must make one there.
  ASSERT_TRUE(Ensure(table, TableCheck::kCatalog));
  EXPECT_EQ(
      db_.Value("SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND tablename = $1",
                {table}),
      "1");
  EXPECT_EQ(db_.Value("SELECT count(*) FROM pg_indexes WHERE schemaname = 'public' AND "
                      "tablename = $1",
                      {table}),
            "3");
}

// Separate pools do not coalesce, so their first runs race at the server, which fails all but
// one with concurrent-creation errors unless the script is tried again.
TEST_F(EnsureNPSTableTest, ConcurrentFirstRunsAllSucceed) {
  std::vector<std::shared_ptr<Pool>> pools = {pool_, OpenPool(), OpenPool(), OpenPool()};
  for (int round = 0; round < 3; ++round) {
    std::string table = "nps_concorrente_" + std::to_string(round);
    std::vector<std::future<Status>> calls;
    for (int i = 0; i < 20; ++i) calls.push_back(SpawnEnsure(pools[i % pools.size()], table));
    for (auto& c : calls) {
      auto st = c.get();
      EXPECT_TRUE(st) << st.error().message();
    }
    EXPECT_EQ(Indexes(table).size(), 3u);
  }
}

TEST_F(EnsureNPSTableTest, CallsDuringARunShareTheNextOne) {
  const std::string table = "nps_coalescido";
  ASSERT_TRUE(Ensure(table));
  // Hold the table so that the next run stays in flight.
  CountScriptRuns();
  db_.Query("BEGIN");
  db_.Query("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE");
  uint64_t runs_before = ScriptRuns();
  TableScriptCounts counts_before = NPSTableScriptCounts();
  auto first = SpawnEnsure(pool_, table);
  ASSERT_TRUE(pg_test::WaitUntil([&] { return WaitingScripts(table) == "1"; }));

  auto strand = io_.NewStrand();
  std::vector<std::future<Status>> later;
  for (int i = 0; i < 10; ++i)
    later.push_back(SpawnEnsure(pool_, table, Context::Background(), strand));
  auto leaving_ctx = Context::WithCancel(Context::Background());
  auto leaving = SpawnEnsure(pool_, table, leaving_ctx, strand);
  std::promise<void> registered;
  asio::post(strand, [&] { registered.set_value(); });
  registered.get_future().wait();

  // A waiter honours its own context while the others keep waiting.
  leaving_ctx->Cancel();
  auto left = leaving.get();
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().message(), "context canceled");
  for (auto& f : later) EXPECT_NE(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(ScriptRuns(), runs_before + 1);

  db_.Query("COMMIT");
  EXPECT_TRUE(first.get());
  for (auto& f : later) EXPECT_TRUE(f.get());
  EXPECT_EQ(ScriptRuns(), runs_before + 2);
  // What the metrics read: two runs; every later caller but the one that opened the second run
  // shared it, the one that left included.
  TableScriptCounts counts = NPSTableScriptCounts();
  EXPECT_EQ(counts.runs - counts_before.runs, 2u);
  EXPECT_EQ(counts.shared - counts_before.shared, 10u);
  EXPECT_EQ(counts.failures, counts_before.failures);
}

TEST_F(EnsureNPSTableTest, FailureReachesEveryCallerItServed) {
  const std::string table = "nps_trocado";
  ASSERT_TRUE(Ensure(table));
  db_.Query("BEGIN");
  db_.Query("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE");
  TableScriptCounts counts_before = NPSTableScriptCounts();
  auto first = SpawnEnsure(pool_, table);
  ASSERT_TRUE(pg_test::WaitUntil([&] { return WaitingScripts(table) == "1"; }));
  std::vector<std::future<Status>> later;
  for (int i = 0; i < 5; ++i) later.push_back(SpawnEnsure(pool_, table));
  // Replaced by a view before the lock goes: every run from now on fails.
  db_.Query("DROP TABLE " + table);
  db_.Query("CREATE VIEW " + table + " AS SELECT 1 AS id");
  db_.Query("COMMIT");
  auto st = first.get();
  ASSERT_FALSE(st);
  for (auto& f : later) {
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(platform::pg::SqlState(r.error()), "42809") << r.error().message();
  }
  // Each of the six callers opened a run or shared one, and every run failed.
  TableScriptCounts counts = NPSTableScriptCounts();
  EXPECT_EQ(counts.runs - counts_before.runs + counts.shared - counts_before.shared, 6u);
  EXPECT_EQ(counts.failures - counts_before.failures, counts.runs - counts_before.runs);
}

}  // namespace
}  // namespace db
