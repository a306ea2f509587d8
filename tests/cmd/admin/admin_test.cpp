// nps-admin run as the real binary, against product tables in a database of its own (so that
// "every product table" means the tables these tests made).

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "internal/db/schema.h"
#include "tests/internal/reports/tool_runner.h"
#include "tests/support/pg.h"

namespace {

using test_support::PgTestConnection;
using tools_test::Lines;
using tools_test::ToolResult;

// Drives the nps-admin commands end to end and checks exit status, standard output, standard error
// and the rows left in the tables. The fixture tests share one scratch database. Before each of
// them, two fresh product tables get the same seven rows, the tool runs as a child process, and a
// separate connection reads back what it did. Since those tables are not dropped between tests,
// rows and names are kept apart by a suffix made for each test. The command line tests at the end
// use no fixture and no database.
constexpr char kJustificativa[] = "linha 1\nlinha \"2\" \xE2\x80\x94 \xC3\xA9";

// The database lives as long as the suite, while the connection, names and rows belong to one
// test. A test that runs the tool without --produto therefore also has it look at tables left by
// earlier tests, so its expectations must hold with those present.
class AdminTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<test_support::ScratchDatabase>("admin");
    PgTestConnection db(scratch_->url());
    // A table under the product prefix that no product name can give: listed never, touched never.
    EXPECT_EQ(db.TryExec("CREATE TABLE \"nps_Bad\" (id int)"), "");
  }
  // Runs after the last test, when each fixture and its connection in db_ are already gone, so
  // none of these connections is still open on the database.
  static void TearDownTestSuite() { scratch_.reset(); }

  // Two products, a and b (a sorts first). The user (t1, u1) has two rows in a and one in b;
  // around it: another user of the tenant, the same user code in another tenant, a row
  // without a user.
  void SetUp() override {
    db_ = std::make_unique<PgTestConnection>(scratch_->url());
    // One suffix goes into both the products and the tenants. Without it in the tenants, an erase
    // or export over all products would also match the rows of earlier tests.
    const std::string suffix = test_support::UniqueName("");
    produto_a_ = "adm_a" + suffix;
    produto_b_ = "adm_b" + suffix;
    // The result is dereferenced unchecked, so the product names built above must stay ones that
    // FromProduto accepts.
    table_a_ = db::ProductTable::FromProduto(produto_a_)->name();
    table_b_ = db::ProductTable::FromProduto(produto_b_)->name();
    t1_ = "t1" + suffix;
    t2_ = "t2" + suffix;
    for (const auto& table : {table_a_, table_b_}) {
      ASSERT_EQ(db_->TryExec(db::NPSTableScript(*db::ProductTable::FromTableName(table))), "");
    }
    // Tests rely on these exact counts: table a holds five rows and table b two, of which (t1, u1)
    // owns 2 + 1 = 3. Adding a row here changes the numbers expected below. This first row alone
    // carries a text, whose line break and quotes the export has to escape.
    Insert(table_a_, t1_, "u1", kJustificativa);
    Insert(table_a_, t1_, "u1", std::nullopt);
    Insert(table_a_, t1_, "u2", std::nullopt);
    Insert(table_a_, t2_, "u1", std::nullopt);
    Insert(table_a_, t1_, std::nullopt, std::nullopt);
    Insert(table_b_, t1_, "u1", std::nullopt);
    Insert(table_b_, t1_, "u2", std::nullopt);
  }

  // The table name is joined into the SQL because an identifier cannot be a bound parameter; the
  // values are bound, with nullopt standing for NULL. The column valida is not set, so it takes
  // the table's default, which the invalidate test expects to be true.
  void Insert(const std::string& table, const std::string& tenant, std::optional<std::string> user,
              std::optional<std::string> justificativa) {
    db_->Query("INSERT INTO " + table +
                   " (inquilino_codigo, inquilino_nome, usuario_codigo, usuario_nome, status,"
                   " nota, justificativa, respondido_em)"
                   " VALUES ($1, 'Tenant', $2, 'User', 'respondido', 9, $3, now())",
               {tenant, user, justificativa});
  }

  // Every row of the product tables, as the server prints them.
  std::vector<std::string> Snapshot() {
    // Casting the whole row to text makes a change in any column show up, and the order by id lets
    // two snapshots be compared with ==. Only the two tables of the current test are read.
    std::vector<std::string> rows;
    for (const auto& table : {table_a_, table_b_}) {
      for (auto& row :
           db_->Query("SELECT '" + table + "' || t::text FROM " + table + " t ORDER BY id")) {
        rows.push_back(row[0].value_or("NULL"));
      }
    }
    return rows;
  }

  // The condition must refer to the tenant as $1, since t1_ is bound on each call.
  std::set<std::string> IdsOf(const std::string& table, const std::string& where) {
    std::set<std::string> ids;
    for (auto& row : db_->Query("SELECT id::text FROM " + table + " WHERE " + where, {t1_})) {
      ids.insert(*row[0]);
    }
    return ids;
  }

  ToolResult Admin(std::vector<std::string> args) {
    return tools_test::RunTool({NPS_ADMIN_BINARY, std::move(args), scratch_->url()});
  }

  // Takes the first id of each line. A repeated id collapses in the set and a line without one
  // adds nothing, so callers also compare the number of lines.
  static std::set<std::string> IdsInLines(const std::string& out) {
    static const std::regex kId("\"id\":\"([0-9a-f-]{36})\"");
    std::set<std::string> ids;
    for (const std::string& line : Lines(out)) {
      std::smatch match;
      if (std::regex_search(line, match, kId)) ids.insert(match[1]);
    }
    return ids;
  }

  static inline std::unique_ptr<test_support::ScratchDatabase> scratch_;
  std::unique_ptr<PgTestConnection> db_;
  std::string produto_a_, produto_b_, table_a_, table_b_, t1_, t2_;
};

TEST_F(AdminTest, ExportGivesEveryRowOfTheUserFromEveryProduct) {
  std::set<std::string> expected =
      IdsOf(table_a_, "inquilino_codigo = $1 AND usuario_codigo = 'u1'");
  for (auto& id : IdsOf(table_b_, "inquilino_codigo = $1 AND usuario_codigo = 'u1'")) {
    expected.insert(id);
  }
  // Guards the fixture: with an empty expected set, the comparison below could pass without
  // showing anything.
  ASSERT_EQ(expected.size(), 3u);

  ToolResult run = Admin({"export", "--tenant", t1_, "--user", "u1"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_EQ(IdsInLines(run.out), expected);
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("{\"produto\":\"" + produto_a_ + "\",\"id\":") ||
                line.starts_with("{\"produto\":\"" + produto_b_ + "\",\"id\":"))
        << line;
    EXPECT_NE(line.find("\"inquilino_codigo\":\"" + t1_ + "\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"usuario_codigo\":\"u1\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"ip_hash\":"), std::string::npos) << "every column is exported";
  }
  // Texts keep every character, escaped as JSON.
  EXPECT_NE(run.out.find("\"justificativa\":\"linha 1\\nlinha \\\"2\\\" \xE2\x80\x94 \xC3\xA9\""),
            std::string::npos)
      << run.out;
  // The count and the notices go to standard error, which keeps standard output to one JSON object
  // per row.
  EXPECT_NE(run.err.find("exported 3 rows"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("skipping table \"nps_Bad\""), std::string::npos) << run.err;

  run = Admin({"export", "--produto", produto_b_, "--tenant", t1_, "--user", "u1"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Lines(run.out).size(), 1u) << run.out;
}

TEST_F(AdminTest, EraseRemovesTheUserAndLeavesEveryOtherRow) {
  // Rows print as (id,inquilino_codigo,inquilino_nome,usuario_codigo,...).
  const std::string user_row = "," + t1_ + ",Tenant,u1,";
  // The commas on both sides make the codes match whole: a row of u2, of tenant t2 or without a
  // user (",Tenant,,") does not count.
  auto of_user = [&](const std::string& row) { return row.find(user_row) != std::string::npos; };
  const std::vector<std::string> before = Snapshot();
  ASSERT_EQ(std::count_if(before.begin(), before.end(), of_user), 3);

  ToolResult run = Admin({"erase", "--tenant", t1_, "--user", "u1"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Tables are reported in name order, a before b, with "row" for a count of one. Tables of
  // earlier tests have no row of this tenant and must not appear.
  EXPECT_EQ(run.out, table_a_ + ": erased 2 rows\n" + table_b_ + ": erased 1 row\nerased 3 rows\n");

  std::vector<std::string> expected;
  // Copying keeps the order of the snapshot, so equality below means the other rows are all still
  // there with every column unchanged.
  std::copy_if(before.begin(), before.end(), std::back_inserter(expected),
               [&](const std::string& row) { return !of_user(row); });
  EXPECT_EQ(Snapshot(), expected);

  // Erasing again succeeds: a known product without matching rows is no error, and only the total
  // line is printed.
  run = Admin({"erase", "--produto", produto_a_, "--tenant", t1_, "--user", "u1"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "erased 0 rows\n");
}

TEST_F(AdminTest, DryRunShowsTheRowsAndChangesNothing) {
  const std::vector<std::string> before = Snapshot();
  ToolResult run = Admin({"erase", "--tenant", t1_, "--user", "u1", "--dry-run"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Lines(run.out).size(), 3u) << run.out;
  EXPECT_NE(run.err.find("dry run: would erase 3 rows; nothing changed"), std::string::npos)
      << run.err;
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(AdminTest, EraseThatFailsHalfWayErasesNothing) {
  // The second table refuses deletes; the first table's delete must be rolled back with it.
  ASSERT_EQ(db_->TryExec("CREATE OR REPLACE FUNCTION adm_refuse() RETURNS trigger LANGUAGE plpgsql"
                         " AS $$BEGIN RAISE EXCEPTION 'refused by test'; END$$"),
            "");
  // The trigger sits on table b because a is handled first, so a delete has already happened when
  // the failure comes. It fires per row, which needs the one row that (t1, u1) has in b.
  ASSERT_EQ(db_->TryExec("CREATE TRIGGER refuse BEFORE DELETE ON " + table_b_ +
                         " FOR EACH ROW EXECUTE FUNCTION adm_refuse()"),
            "");
  const std::vector<std::string> before = Snapshot();
  ToolResult run = Admin({"erase", "--tenant", t1_, "--user", "u1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("nps-admin: " + table_b_ + ": ERROR: refused by test"), std::string::npos)
      << run.err;
  // The count for table a must not be printed either, as its delete did not last.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(Snapshot(), before);
  // The table outlives this test, so the trigger is taken off. The checks above are EXPECTs, so a
  // failing one still lets this line run.
  ASSERT_EQ(db_->TryExec("DROP TRIGGER refuse ON " + table_b_), "");
}

TEST_F(AdminTest, InvalidateMarksOnlyTheChosenRowsOnce) {
  // Sums up one tenant's rows as "user:valida" pairs in a fixed order, with "-" for a missing user
  // sorted first. The four t1 rows of table a start as "-:true,u1:true,u1:true,u2:true".
  auto valid = [&](const std::string& table) {
    return db_->Value(
        "SELECT string_agg(coalesce(usuario_codigo, '-') || ':' || valida, ','"
        " ORDER BY usuario_codigo NULLS FIRST, valida) FROM " +
            table + " WHERE inquilino_codigo = $1",
        {t1_});
  };
  ToolResult run = Admin({"invalidate", "--produto", produto_a_, "--tenant", t1_, "--user", "u1"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "invalidated 2 rows\n");
  EXPECT_EQ(valid(table_a_), "-:true,u1:false,u1:false,u2:true");
  EXPECT_EQ(valid(table_b_), "u1:true,u2:true") << "other products untouched";
  // bool_and over no rows gives NULL, so this also fails if the t2 row has disappeared.
  EXPECT_EQ(
      db_->Value("SELECT bool_and(valida)::text FROM " + table_a_ + " WHERE inquilino_codigo = $1",
                 {t2_}),
      "true")
      << "the same user code in another tenant untouched";

  // Without --user the whole tenant is chosen. Of its four rows two are already invalid, so only
  // u2's and the one without a user are counted: 4 - 2 = 2.
  run = Admin({"invalidate", "--produto", produto_a_, "--tenant", t1_});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "invalidated 2 rows\n") << "only rows still valid count";
  EXPECT_EQ(valid(table_a_), "-:false,u1:false,u1:false,u2:false");
}

TEST_F(AdminTest, TablesListsProductTablesWithTheirRows) {
  ToolResult run = Admin({"tables"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = Lines(run.out);
  // Looks for whole lines instead of comparing the full output, since tables of earlier tests are
  // listed too. The 5 counts the rows of both tenants.
  EXPECT_NE(std::find(lines.begin(), lines.end(), table_a_ + "\t5"), lines.end()) << run.out;
  EXPECT_NE(std::find(lines.begin(), lines.end(), table_b_ + "\t2"), lines.end()) << run.out;
  EXPECT_EQ(run.out.find("nps_Bad"), std::string::npos);
  EXPECT_NE(run.err.find("skipping table \"nps_Bad\""), std::string::npos) << run.err;
}

TEST_F(AdminTest, LongExportGoesInBatchesWithProgress) {
  // More rows than one batch, all created at one instant: the batches must split on the id.
  db_->Query("INSERT INTO " + table_b_ +
                 " (inquilino_codigo, inquilino_nome, usuario_codigo, usuario_nome, status,"
                 " pedido_criado_em) SELECT $1, 'Tenant', 'bulk', 'User', 'pedido',"
                 " '2024-01-01 00:00:00+00' FROM generate_series(1, 10005)",
             {t1_});
  ToolResult run = Admin({"export", "--produto", produto_b_, "--tenant", t1_, "--user", "bulk"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Lines(run.out).size(), 10005u);
  // Together the two counts rule out both faults at a batch border: a skipped row lowers both, and
  // a repeated one makes the lines outnumber the ids.
  EXPECT_EQ(IdsInLines(run.out).size(), 10005u) << "each row exactly once";
  // Progress is reported at 10000 rows, and the final total adds the remaining five.
  EXPECT_NE(run.err.find("exported 10000 rows\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("exported 10005 rows\n"), std::string::npos) << run.err;
}

TEST_F(AdminTest, UnknownProductFailsWithItsName) {
  // The product must stay the third argument of each case, because the expected message is built
  // from args[2].
  const std::vector<std::vector<std::string>> cases = {
      {"export", "--produto", "absent", "--tenant", "t", "--user", "u"},
      {"erase", "--produto", "absent", "--tenant", "t", "--user", "u"},
      {"erase", "--produto", "absent", "--tenant", "t", "--user", "u", "--dry-run"},
      {"invalidate", "--produto", "absent", "--tenant", "t"},
      // Never a product, whatever tables exist: the catalog's odd name is not reachable.
      {"export", "--produto", "Bad", "--tenant", "t", "--user", "u"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ToolResult run = Admin(args);
    // Status 1 marks a well-formed command that failed while running; bad arguments give 2.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "nps-admin: produto desconhecido: " + args[2] + "\n");
  }
}

TEST(AdminCommandLine, BadArgumentsGiveStatusTwoAndTheUsage) {
  // Cases cover a missing or unknown command, a required option left out or empty, an option the
  // command does not take, a stray argument and a repeated option.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"purge"},
      {"export"},
      {"export", "--tenant", "t"},
      {"export", "--user", "u"},
      {"erase", "--tenant", "t"},
      {"erase", "--tenant", "t", "--user", ""},
      {"invalidate", "--tenant", "t"},
      {"invalidate", "--produto", "p"},
      {"invalidate", "--produto", "p", "--tenant", "t", "--dry-run"},
      {"export", "--tenant", "t", "--user", "u", "--dry-run"},
      {"tables", "--produto", "p"},
      {"tables", "--tenant", "t"},
      {"tables", "extra"},
      {"export", "--tenant", "t", "--user", "u", "--tenant", "t2"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // No database URL is passed, so the arguments have to be rejected without one.
    ToolResult run = tools_test::RunTool({NPS_ADMIN_BINARY, args});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("nps-admin: usage error: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("usage: nps-admin export"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST(AdminCommandLine, HelpGoesToStdout) {
  // The second case lacks the tenant and user that erase requires, so asking for help must win
  // over the usage error.
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"erase", "-h"}}) {
    ToolResult run = tools_test::RunTool({NPS_ADMIN_BINARY, args});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out.starts_with("usage: nps-admin")) << run.out;
  }
}

}  // namespace
