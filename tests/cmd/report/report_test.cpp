// nps-report run as the real binary against a real product table.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/db/schema.h"
#include "tests/internal/reports/tool_runner.h"
#include "tests/support/pg.h"

namespace {

using test_support::PgTestConnection;
using tools_test::Lines;
using tools_test::RunTool;
using tools_test::ToolResult;

// Fills product tables with known answers, runs the report binary over them and compares its JSON,
// CSV, text and HTML output with figures worked out by hand. Each Answer becomes one table row
// through CreateProduct, and Report starts the tool and returns its status and both output
// streams. The fixture's tests share one table for March 2024, filled once and only read
// afterwards, so a changed row shifts the expected figures in several tests. The remaining tests
// cover the default period, argument errors and the ways the tool finds its database.
struct Answer {
  std::string tenant;
  std::string tenant_name;
  std::string status;
  // An absent score is stored as NULL, which is how a finished request without a score is set up.
  std::optional<int> nota;
  std::string created;  // timestamptz literal, in the session's zone
  // Absent for a request that is still open; stored as NULL.
  std::optional<std::string> answered;
  bool valida = true;
};

// Creates the table with the schema library's own script, then inserts the answers in order. A
// failed ASSERT here returns from this helper only, so the calling code still runs on.
void CreateProduct(PgTestConnection& db, const std::string& produto,
                   const std::vector<Answer>& answers) {
  const auto product_table = db::ProductTable::FromProduto(produto);
  ASSERT_TRUE(product_table) << produto;
  const std::string& table = product_table->name();
  ASSERT_EQ(db.TryExec(db::NPSTableScript(*product_table)), "");
  int user = 0;
  for (const Answer& a : answers) {
    // The table name cannot be a bound parameter and is joined into the text, while the values are
    // bound as text and cast by the server. The counter gives each row its own user: u1, u2 and so
    // on.
    db.Query(
        "INSERT INTO " + table +
            " (inquilino_codigo, inquilino_nome, usuario_codigo, usuario_nome, status, nota,"
            " pedido_criado_em, respondido_em, valida)"
            " VALUES ($1, $2, $3, 'Nome', $4, $5::int, $6::timestamptz, $7::timestamptz, $8::bool)",
        {a.tenant, a.tenant_name, "u" + std::to_string(++user), a.status,
         a.nota ? std::optional(std::to_string(*a.nota)) : std::nullopt, a.created, a.answered,
         a.valida ? "true" : "false"});
  }
}

// Leaves the database URL at ToolRun's default; tests that need none, or an unreachable one, build
// the ToolRun themselves.
ToolResult Report(std::vector<std::string> args) { return RunTool({NPS_REPORT_BINARY, args}); }

// Needs quoting in CSV for its comma and quotes, and escaping in JSON for the quotes.
constexpr char kNewName[] = "=Acme, \"Ltda\"";
// Holds the characters HTML must escape: angle brackets, an ampersand and single quotes.
constexpr char kBetaName[] = "<b>Beta</b> & 'co'";

// March 2024, in the session's time zone. Tenant t1: three promoters (one whose request dates
// from February), a passive, two detractors (one a second before the end), and rows that must
// not count: answered a second too late, still open, invalid, finished without a score, wholly
// in February. Tenant t2: two detractors and an open request.
class ReportFixture : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the fixture's tests must not change the rows.
  static void SetUpTestSuite() {
    produto_ = test_support::UniqueName("rep");
    PgTestConnection db;
    const std::string old_name = "Acme antiga";
    // The row with kNewName is answered too late to count as a response, yet it was created last
    // among t1's valid rows, so it supplies the tenant's displayed name. The row created at 23:45
    // is later still but invalid, and its name must not appear.
    CreateProduct(
        db, produto_,
        {
            {"t1", old_name, "respondido", 10, "2024-03-05 12:00", "2024-03-05 12:05"},
            {"t1", old_name, "respondido", 9, "2024-03-06 12:00", "2024-03-06 12:05"},
            {"t1", old_name, "respondido", 9, "2024-02-28 12:00", "2024-03-02 12:00"},
            {"t1", old_name, "respondido", 8, "2024-03-10 12:00", "2024-03-10 12:05"},
            {"t1", old_name, "respondido", 3, "2024-03-12 12:00", "2024-03-12 12:05"},
            {"t1", old_name, "respondido", 6, "2024-03-31 23:00", "2024-03-31 23:59:59"},
            {"t1", kNewName, "respondido", 10, "2024-03-31 23:30", "2024-04-01 00:00"},
            {"t1", old_name, "pedido", 7, "2024-03-15 12:00", std::nullopt},
            {"t1", "invalida", "respondido", 10, "2024-03-31 23:45", "2024-03-31 23:46", false},
            {"t1", old_name, "respondido", std::nullopt, "2024-03-17 12:00", "2024-03-17 12:05"},
            {"t1", old_name, "respondido", 10, "2024-02-10 12:00", "2024-02-10 12:05"},
            {"t2", kBetaName, "respondido", 2, "2024-03-20 12:00", "2024-03-20 12:05"},
            {"t2", kBetaName, "respondido", 1, "2024-03-21 12:00", "2024-03-21 12:05"},
            {"t2", kBetaName, "pedido", std::nullopt, "2024-03-22 12:00", std::nullopt},
        });
  }
  // Puts the product and the fixed period in front of the options a test adds. Both dates are
  // inclusive: the answer at 23:59:59 on 31 March counts, the one at midnight on 1 April does not.
  static std::vector<std::string> March(std::vector<std::string> more) {
    std::vector<std::string> args{"--produto",  produto_, "--from",
                                  "2024-03-01", "--to",   "2024-03-31"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  static inline std::string produto_;
};

TEST_F(ReportFixture, JsonHasTheExactFiguresOverallByWeekAndByTenant) {
  // Without --by the trend is weekly, as the "por" field shows.
  ToolResult run = Report(March({"--json", "--by-tenant"}));
  ASSERT_EQ(run.status, 0) << run.err;
  // Worked figures: 3 promoters and 4 detractors among 8 answers give -12.5, rounded away from
  // zero to -13. Requests are counted by creation date and replies by answer date, so the February
  // request answered on 2 March is only in the 9 replies; 9 of 11 is 81.8 %. The reply without a
  // score is among those 9 but not among the 8 answers. Weeks are labelled by their Monday, so the
  // first one starts on 26 February, before the period, though it holds only the answer of 2
  // March.
  const std::string expected =
      R"({"produto":")" + produto_ +
      R"(","inquilino":null,"periodo":{"de":"2024-03-01","ate":"2024-03-31"},"por":"week",)"
      R"("nps":-13,"respostas":8,"promotores":3,"neutros":1,"detratores":4,)"
      R"("pedidos_criados":11,"pedidos_respondidos":9,"taxa_resposta":81.8,"intervalo":[-76.7,51.7],)"
      R"("distribuicao":[{"nota":1,"respostas":1},{"nota":2,"respostas":1},)"
      R"({"nota":3,"respostas":1},{"nota":4,"respostas":0},{"nota":5,"respostas":0},)"
      R"({"nota":6,"respostas":1},{"nota":7,"respostas":0},{"nota":8,"respostas":1},)"
      R"({"nota":9,"respostas":2},{"nota":10,"respostas":1}],)"
      R"("tendencia":[)"
      R"({"inicio":"2024-02-26","nps":100,"respostas":1,"promotores":1,"neutros":0,"detratores":0},)"
      R"({"inicio":"2024-03-04","nps":67,"respostas":3,"promotores":2,"neutros":1,"detratores":0},)"
      R"({"inicio":"2024-03-11","nps":-100,"respostas":1,"promotores":0,"neutros":0,"detratores":1},)"
      R"({"inicio":"2024-03-18","nps":-100,"respostas":2,"promotores":0,"neutros":0,"detratores":2},)"
      R"({"inicio":"2024-03-25","nps":-100,"respostas":1,"promotores":0,"neutros":0,"detratores":1}],)"
      R"("inquilinos":[)"
      R"({"inquilino_codigo":"t1","inquilino_nome":"=Acme, \"Ltda\"","nps":17,"respostas":6,)"
      R"("promotores":3,"neutros":1,"detratores":2,"pedidos_criados":8,"pedidos_respondidos":7,)"
      R"("taxa_resposta":87.5,"intervalo":[-55.2,88.5]},)"
      R"({"inquilino_codigo":"t2","inquilino_nome":"\u003cb\u003eBeta\u003c/b\u003e \u0026 'co'",)"
      R"("nps":-100,"respostas":2,"promotores":0,"neutros":0,"detratores":2,)"
      R"("pedidos_criados":3,"pedidos_respondidos":2,"taxa_resposta":66.7,"intervalo":[-100.0,-100.0]}]})"
      "\n";
  // The whole output is compared, so key order, number format, escaping and the final line feed
  // are all part of the contract.
  EXPECT_EQ(run.out, expected);
}

TEST_F(ReportFixture, TenantAndMonthNarrowTheReport) {
  ToolResult run = Report(March({"--json", "--tenant", "t2", "--by", "month"}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(R"("inquilino":"t2",)"), std::string::npos) << run.out;
  // The overall figures must be those of t2 alone: two detractors give -100, and two replies to
  // three requests give 66.7 %.
  EXPECT_NE(run.out.find(R"("nps":-100,"respostas":2,"promotores":0,"neutros":0,"detratores":2,)"
                         R"("pedidos_criados":3,"pedidos_respondidos":2,"taxa_resposta":66.7,)"),
            std::string::npos)
      << run.out;
  // A monthly bucket is labelled by the first day of its month.
  EXPECT_NE(run.out.find(R"("tendencia":[{"inicio":"2024-03-01","nps":-100,"respostas":2,)"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("inquilinos"), std::string::npos) << "only with --by-tenant";
}

TEST_F(ReportFixture, CsvIsOneTableWithASectionColumn) {
  ToolResult run = Report(March({"--csv", "--by-tenant", "--by", "month"}));
  ASSERT_EQ(run.status, 0) << run.err;
  // Rows of every section share the same eleven columns and leave blank those that do not apply,
  // such as the request counts of a trend row. Lines end in CR LF. The apostrophe put before =Acme
  // makes a spreadsheet take the name as text, and the inner quotes are doubled inside a quoted
  // field. The markup in t2's name stays as it is, since it means nothing in CSV.
  const std::string expected =
      "secao,rotulo,nome,respostas,promotores,neutros,detratores,nps,pedidos_criados,"
      "pedidos_respondidos,taxa_resposta\r\n"
      "total,2024-03-01/2024-03-31,,8,3,1,4,-13,11,9,81.8\r\n"
      "nota,1,,1,,,,,,,\r\nnota,2,,1,,,,,,,\r\nnota,3,,1,,,,,,,\r\nnota,4,,0,,,,,,,\r\n"
      "nota,5,,0,,,,,,,\r\nnota,6,,1,,,,,,,\r\nnota,7,,0,,,,,,,\r\nnota,8,,1,,,,,,,\r\n"
      "nota,9,,2,,,,,,,\r\nnota,10,,1,,,,,,,\r\n"
      "tendencia,2024-03-01,,8,3,1,4,-13,,,\r\n"
      // The newest name of t1 looks like a formula and holds a comma and quotes.
      "inquilino,t1,\"'=Acme, \"\"Ltda\"\"\",6,3,1,2,17,8,7,87.5\r\n"
      "inquilino,t2,<b>Beta</b> & 'co',2,0,0,2,-100,3,2,66.7\r\n";
  EXPECT_EQ(run.out, expected);
}

TEST_F(ReportFixture, TextShowsTheFiguresAndABarChart) {
  ToolResult run = Report(March({"--by-tenant"}));
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  // Compares whole lines, so the column widths and padding are checked too.
  auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has("  NPS                   -13")) << run.out;
  EXPECT_TRUE(has("  taxa de resposta    81.8%")) << run.out;
  // Bars are scaled to the most frequent score (9, twice).
  EXPECT_TRUE(has("   9 | " + std::string(40, '#') + " 2")) << run.out;
  // One answer against a maximum of two fills 20 of the 40 columns; the rest is padded with spaces
  // so the counts line up.
  EXPECT_TRUE(has("   1 | " + std::string(20, '#') + std::string(20, ' ') + " 1")) << run.out;
  EXPECT_TRUE(has("   4 | " + std::string(40, ' ') + " 0")) << run.out;
  // The columns are answers, promoters, passives, detractors and score: (2 - 0) / 3 rounds to 67.
  EXPECT_TRUE(has("  2024-03-04         3          2       1          0   67")) << run.out;
  EXPECT_NE(run.out.find("t1        =Acme, \"Ltda\""), std::string::npos) << run.out;
}

// Tags open and close in order (void elements and "/>" aside); false at the first mismatch.
bool TagsBalance(const std::string& html) {
  // Elements that never have a closing tag, so they must not be pushed on the stack.
  static const std::vector<std::string> kVoid{"meta", "br", "hr", "img", "input", "link"};
  std::vector<std::string> open;
  // Keeps a stack of open element names. For <p><br></p>, p is pushed, br is skipped as void, and
  // /p matches the top and pops it, leaving the stack empty.
  for (size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
    const size_t end = html.find('>', at);
    if (end == std::string::npos) return false;
    std::string tag = html.substr(at + 1, end - at - 1);
    // The doctype and comments open no element.
    if (tag.starts_with("!")) continue;
    const bool closing = tag.starts_with("/");
    if (closing) tag.erase(0, 1);
    const bool self_closing = tag.ends_with("/");
    // The name ends at the first space or slash, so attributes are cut off; with neither present,
    // find_first_of returns npos and substr takes the whole tag.
    const std::string name = tag.substr(0, tag.find_first_of(" /"));
    if (closing) {
      // Checking for an empty stack first matters, because back() on an empty vector is undefined.
      if (open.empty() || open.back() != name) return false;
      open.pop_back();
    } else if (!self_closing && std::find(kVoid.begin(), kVoid.end(), name) == kVoid.end()) {
      open.push_back(name);
    }
  }
  // Anything left on the stack was opened and not closed.
  return open.empty();
}

TEST_F(ReportFixture, HtmlIsOneSelfContainedEscapedPage) {
  // The unique product name keeps parallel runs from writing to the same page.
  const auto path = std::filesystem::temp_directory_path() / (produto_ + ".html");
  ToolResult run = Report(March({"--html", path.string(), "--by-tenant"}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "") << "the page goes to the file only";
  const std::string html = tools_test::ReadWhole(path);
  // Removed before the checks on the content, so a failing one leaves no file behind.
  std::filesystem::remove(path);
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>")) << html;
  EXPECT_TRUE(html.ends_with("</html>\n"));
  EXPECT_TRUE(TagsBalance(html)) << html;
  EXPECT_NE(html.find("<svg"), std::string::npos);
  EXPECT_NE(html.find("NPS -13"), std::string::npos);
  EXPECT_NE(html.find("&lt;b&gt;Beta&lt;/b&gt; &amp; &#39;co&#39;"), std::string::npos);
  // Complements the escaped name found above: the raw tag must not appear anywhere else in the
  // page, such as in a title or a chart label.
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  // Nothing is fetched from elsewhere.
  for (std::string outside : {"src=", "href=", "url(", "<script", "@import"}) {
    EXPECT_EQ(html.find(outside), std::string::npos) << outside;
  }
}

TEST_F(ReportFixture, HtmlToAnUnwritablePathFails) {
  // The arguments are valid, so this is status 1, a failure at run time, and not the 2 of a usage
  // error.
  ToolResult run = Report(March({"--html", "/nonexistent-dir/page.html"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("nps-report: write /nonexistent-dir/page.html: "), std::string::npos)
      << run.err;
}

TEST(ReportDefaults, CoverTheLastNinetyDaysOfTheDatabaseClock) {
  const std::string produto = test_support::UniqueName("rep_default");
  PgTestConnection db;
  // The dates are placeholders that the update below replaces. The three different scores serve as
  // row labels there, so each CASE can pick its row.
  CreateProduct(db, produto,
                {
                    {"t", "T", "respondido", 10, "2000-01-01", std::nullopt},
                    {"t", "T", "respondido", 1, "2000-01-01", std::nullopt},
                    {"t", "T", "respondido", 9, "2000-01-01", std::nullopt},
                });
  // Instants relative to the database's clock: 10 days ago; 100 days ago; created 95 days ago
  // and answered 5 days ago.
  ASSERT_EQ(db.TryExec("UPDATE nps_" + produto +
                       " SET pedido_criado_em = now() - CASE nota"
                       " WHEN 10 THEN interval '10 days' WHEN 1 THEN interval '100 days'"
                       " ELSE interval '95 days' END, respondido_em = now() - CASE nota"
                       " WHEN 10 THEN interval '10 days' WHEN 1 THEN interval '100 days'"
                       " ELSE interval '5 days' END"),
            "");
  // Taken from the database and not from the test's own clock, since the two may be in different
  // time zones.
  const std::string today = db.Value("SELECT current_date::text").value_or("");
  // Both ends are included, so ninety days start 89 days before today.
  const std::string first = db.Value("SELECT (current_date - 89)::text").value_or("");

  ToolResult run = Report({"--produto", produto, "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(R"("periodo":{"de":")" + first + R"(","ate":")" + today + "\"}"),
            std::string::npos)
      << run.out;
  // The score 10 is created and answered inside the period, the 1 lies wholly before it, and the 9
  // is created before it but answered inside. That makes one request and two replies, a rate of
  // 200 %, which is not capped at 100.
  EXPECT_NE(run.out.find(R"("nps":100,"respostas":2,"promotores":2,"neutros":0,"detratores":0,)"
                         R"("pedidos_criados":1,"pedidos_respondidos":2,"taxa_resposta":200.0,)"),
            std::string::npos)
      << run.out;

  // A tenant without rows has no score and no rate, rather than zeros.
  run = Report({"--produto", produto, "--json", "--tenant", "nobody"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(R"("nps":null,"respostas":0,)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(R"("taxa_resposta":null)"), std::string::npos) << run.out;
}

TEST(ReportCommandLine, BadArgumentsGiveStatusTwoAndTheUsage) {
  // Covers a missing product, an option without its value, a date not in the calendar, a reversed
  // period, an unknown grouping, output formats that exclude each other, and unknown or stray
  // arguments.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--tenant", "t"},
      {"--produto"},
      {"--produto", "p", "--from", "2024-02-30"},
      {"--produto", "p", "--to", "yesterday"},
      {"--produto", "p", "--from", "2024-03-02", "--to", "2024-03-01"},
      {"--produto", "p", "--by", "year"},
      {"--produto", "p", "--json", "--csv"},
      {"--produto", "p", "--csv", "--html", "x.html"},
      {"--produto", "p", "--colour"},
      {"--produto", "p", "extra"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ToolResult run = Report(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("nps-report: usage error: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("usage: nps-report --produto NAME"), std::string::npos) << run.err;
    // Error and usage text go to stderr alone, so a redirected report never contains them.
    EXPECT_EQ(run.out, "");
  }
}

// Help needs no product and counts as success, unlike the usage text shown after an error.
TEST(ReportCommandLine, HelpGoesToStdout) {
  ToolResult run = Report({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.out.starts_with("usage: nps-report")) << run.out;
}

TEST(ReportCommandLine, UnknownProductFailsWithItsName) {
  // A name that normalises but has no table, and one that cannot be a product at all.
  for (std::string produto : {test_support::UniqueName("absent"), std::string("2fa")}) {
    SCOPED_TRACE(produto);
    ToolResult run = Report({"--produto", produto});
    EXPECT_EQ(run.status, 1);
    // The comparison is exact, so the name must come back as typed and nothing else may be
    // printed.
    EXPECT_EQ(run.err, "nps-report: produto desconhecido: " + produto + "\n");
  }
}

TEST(ReportCommandLine, DatabaseUrlComesFromTheEnvironmentOrDotenv) {
  const std::string produto = test_support::UniqueName("absent");
  // The explicit nullopt runs the tool without a database URL, and no .env content is given
  // either.
  tools_test::ToolRun without{NPS_REPORT_BINARY, {"--produto", produto}, std::nullopt};
  ToolResult run = RunTool(without);
  // A missing setting is reported with the same status as a usage error.
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("DATABASE_URL is not set"), std::string::npos) << run.err;

  // The product does not exist: reaching that verdict proves the .env file was read.
  tools_test::ToolRun from_dotenv = without;
  from_dotenv.dotenv = "DATABASE_URL=" + test_support::TestDatabaseUrl() + "\n";
  run = RunTool(from_dotenv);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "nps-report: produto desconhecido: " + produto + "\n");
}

TEST(ReportCommandLine, UnreachableDatabaseFailsWithStatusOne) {
  // Nothing is expected to listen on port 1 of the loopback address, so the connection fails
  // quickly. The product need not exist, because the tool has to connect before it can look for
  // it.
  tools_test::ToolRun run{
      NPS_REPORT_BINARY, {"--produto", "p"}, "postgres://nobody@127.0.0.1:1/none?sslmode=disable"};
  ToolResult result = RunTool(run);
  EXPECT_EQ(result.status, 1);
  // Only the prefix is checked; the text after it is the connection error itself, which varies.
  EXPECT_NE(result.err.find("nps-report: db connect: "), std::string::npos) << result.err;
}

}  // namespace
