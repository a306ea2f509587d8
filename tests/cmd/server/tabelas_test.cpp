// NPS_TABELAS: "script" (the default) sends the table script before every survey request;
// "catalogo" asks the catalog first and sends the script only when the table, its column or an
// index is missing, and then mends the table as the script does. Any other value stops the
// start-up.

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <string>

#include "tests/support/http_client.h"
#include "tests/support/pg.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::PgTestConnection;
using test_support::UniqueName;

test_support::ProcessOptions ServerOptions(uint16_t port, const std::string& database_url,
                                           const std::optional<std::string>& tabelas) {
  test_support::ProcessOptions options;
  options.args = {NPS_SERVER_BINARY};
  if (const char* path = std::getenv("PATH")) options.env["PATH"] = path;
  options.env["TZ"] = "UTC";
  options.env["DATABASE_URL"] = database_url;
  options.env["ADDR"] = "127.0.0.1:" + std::to_string(port);
  if (tabelas) options.env["NPS_TABELAS"] = *tabelas;
  return options;
}

class Tabelas : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every CREATE TABLE counted, and the script's first statement is one: an event trigger of
    // this scratch database counts the scripts the server sends.
    db_.Query("CREATE SEQUENCE script_runs");
    db_.Query(
        "CREATE FUNCTION count_script_run() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN "
        "PERFORM nextval('script_runs'); END $$");
    db_.Query(
        "CREATE EVENT TRIGGER count_script_runs ON ddl_command_start WHEN TAG IN ('CREATE "
        "TABLE') EXECUTE FUNCTION count_script_run()");
  }
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      server_->Wait(20s);
    }
  }
  void Start(const std::optional<std::string>& tabelas) {
    port_ = test_support::FreePort();
    server_ = std::make_unique<ChildProcess>(ServerOptions(port_, scratch_.url(), tabelas));
    ASSERT_TRUE(test_support::WaitUntilServing(*server_, port_));
  }
  int ScriptRuns() {
    return std::stoi(db_.Value("SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM "
                               "script_runs")
                         .value_or("-1"));
  }
  // An open request of a user never seen before: granted.
  void Ask() {
    std::string body = R"({"produto_nome":")" + produto_ +
                       R"(","inquilino_codigo":"t","inquilino_nome":"T","usuario_codigo":")" +
                       UniqueName("u") + R"(","usuario_nome":"U"})";
    auto r = test_support::Fetch(port_, "POST", "/api/nps/pedido", {}, body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body.starts_with("{\"pode_abrir\":true,")) << r->body;
  }
  // The table's column usuario_codigo and index names, as one text.
  std::string Shape() {
    return db_
        .Value(
            "SELECT (SELECT count(*) FROM information_schema.columns WHERE table_name = $1 AND "
            "column_name = 'usuario_codigo') || ' ' || coalesce((SELECT string_agg(indexname, ' "
            "' ORDER BY indexname) FROM pg_indexes WHERE tablename = $1), '')",
            {table_})
        .value_or("?");
  }

  test_support::ScratchDatabase scratch_{"nps_tabelas"};
  PgTestConnection db_{scratch_.url()};
  std::string produto_ = UniqueName("catalogo");
  std::string table_ = "nps_" + produto_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> server_;
};

TEST_F(Tabelas, ScriptIsTheDefaultAndRunsBeforeEveryRequest) {
  Start(std::nullopt);
  for (int i = 1; i <= 3; ++i) {
    Ask();
    EXPECT_EQ(ScriptRuns(), i);
  }
}

TEST_F(Tabelas, CatalogoRunsTheScriptOnlyToMendWhatIsMissing) {
  Start("catalogo");
  Ask();  // no table yet: the script makes it
  EXPECT_EQ(ScriptRuns(), 1);
  const std::string complete = Shape();
  EXPECT_EQ(complete, "1 idx_nps_pedido_aberto_" + table_ + " idx_nps_resp_recente_" + table_ +
                          " " + table_ + "_pkey");
  Ask();
  Ask();
  EXPECT_EQ(ScriptRuns(), 1) << "a complete table was sent the script";

  struct Case {
    std::string name, damage;
  };
  const std::vector<Case> cases = {
      // Dropping the column drops both indexes on it too.
      {"column", "ALTER TABLE " + table_ + " DROP COLUMN usuario_codigo"},
      {"recent-answer index", "DROP INDEX idx_nps_resp_recente_" + table_},
      {"open-request index", "DROP INDEX idx_nps_pedido_aberto_" + table_},
  };
  int runs = ScriptRuns();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Query(c.damage);
    ASSERT_NE(Shape(), complete);
    Ask();
    EXPECT_EQ(ScriptRuns(), ++runs);
    EXPECT_EQ(Shape(), complete);
  }
}

TEST(TabelasConfig, AnotherValueStopsTheStartUp) {
  const std::string unreachable =
      "postgres://nobody@127.0.0.1:" + std::to_string(test_support::FreePort()) + "/x";
  for (const std::string value : {"Catalogo", "scripts", "none"}) {
    SCOPED_TRACE(value);
    ChildProcess server(ServerOptions(test_support::FreePort(), unreachable, value));
    EXPECT_EQ(server.Wait(20s), 2);
    EXPECT_EQ(server.Stderr(), "invalid NPS_TABELAS \"" + value +
                                   "\": the values are \"script\" and \"catalogo\"\n");
  }
}

}  // namespace
