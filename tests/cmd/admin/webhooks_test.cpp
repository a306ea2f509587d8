// nps-admin webhooks, the real binary, over an outbox of a database of its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/webhooks/statements.h"
#include "tests/internal/reports/tool_runner.h"
#include "tests/support/pg.h"

namespace {

using test_support::PgTestConnection;
using tools_test::Lines;
using tools_test::ToolResult;

// Runs the webhooks subcommand against a scratch database whose outbox holds four events, then
// checks the listing on standard output or the rows the tool changed. SetUp creates the outbox and
// inserts the events through db_, while the tool connects by itself with the scratch database's
// URL, so the two meet only in the table. The ids kept from the inserts are what the tests expect
// in the listing or pass back to --reenviar. The last test uses a database where no outbox was
// created.
class AdminWebhooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<test_support::ScratchDatabase>("admin_wh");
    db_ = std::make_unique<PgTestConnection>(scratch_->url());
    ASSERT_EQ(db_->TryExec(std::string(webhooks::statements::kEnsureOutbox)), "");
    // Oldest first: a pending one and a failed one of loja, a failed and a delivered one of app.
    pendente_ = Insert("loja", "pendente", "1 hour");
    falhou_loja_ = Insert("loja", "falhou", "50 minutes");
    falhou_app_ = Insert("app", "falhou", "40 minutes");
    entregue_ = Insert("app", "entregue", "30 minutes");
  }

  // Returns the new row's id, or an empty string if the query gives no value. The row starts with
  // three attempts and an error text holding a real tab and line feed, so the tests can see the
  // counter reset and the text flattened.
  std::string Insert(const std::string& produto, const std::string& estado,
                     const std::string& age) {
    return db_
        ->Value(
            "INSERT INTO webhooks.eventos (tipo, produto, pedido_id, endpoint, corpo, estado, "
            "tentativas, criado_em, ultimo_erro) VALUES ('resposta.finalizada', $1, "
            "gen_random_uuid(), 'https://h/x', '{}', $2, 3, now() - $3::interval, "
            "'status 500\tand\nmore') RETURNING id",
            {produto, estado, age})
        .value_or("");
  }

  ToolResult Admin(std::vector<std::string> args) {
    args.insert(args.begin(), "webhooks");
    return tools_test::RunTool({NPS_ADMIN_BINARY, std::move(args), scratch_->url()});
  }

  // Declared before db_ because members are destroyed in reverse order: the connection object goes
  // before the database it uses.
  std::unique_ptr<test_support::ScratchDatabase> scratch_;
  std::unique_ptr<PgTestConnection> db_;
  std::string pendente_, falhou_loja_, falhou_app_, entregue_;
};

TEST_F(AdminWebhooksTest, ListsWhatIsNotDeliveredWithFilters) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {{}, {pendente_, falhou_loja_, falhou_app_}},
      {{"--produto", "Loja"}, {pendente_, falhou_loja_}},
      {{"--estado", "falhou"}, {falhou_loja_, falhou_app_}},
      {{"--produto", "app", "--estado", "pendente"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = Admin(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = Lines(r.out);
    // One header line precedes the events, so the filter that matches nothing still gives one
    // line.
    ASSERT_EQ(lines.size(), c.ids.size() + 1);
    EXPECT_TRUE(lines[0].starts_with("id\testado\ttipo\tproduto\tpedido_id\ttentativas\t"));
    for (size_t i = 0; i < c.ids.size(); ++i) {
      EXPECT_TRUE(lines[i + 1].starts_with(c.ids[i] + "\t")) << lines[i + 1];
      // The stored tab and line feed come out as spaces; left as they were, they would split the
      // row into extra columns and lines.
      EXPECT_TRUE(lines[i + 1].ends_with("\tstatus 500 and more")) << lines[i + 1];
    }
  }
}

TEST_F(AdminWebhooksTest, QueuesOneEventOrEveryFailedOneAgain) {
  auto one = Admin({"--reenviar", entregue_});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, "1 event queued\n");
  // Requeuing a delivered event sets it back to pendente, clears its three attempts and makes it
  // due at once.
  EXPECT_EQ(db_->Value("SELECT estado || ' ' || tentativas || ' ' || (proxima_em <= now()) FROM "
                       "webhooks.eventos WHERE id = $1",
                       {entregue_}),
            "pendente 0 true");

  auto failed = Admin({"--todos-falhos"});
  ASSERT_EQ(failed.status, 0) << failed.err;
  EXPECT_EQ(failed.out, "2 events queued\n");
  // The event already pending, the delivered one requeued above and the two failed ones: 1 + 1 + 2
  // = 4.
  EXPECT_EQ(db_->Value("SELECT count(*) FROM webhooks.eventos WHERE estado = 'pendente'"), "4");

  auto unknown = Admin({"--reenviar", "00000000-0000-0000-0000-000000000000"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("no event 00000000-0000-0000-0000-000000000000"), std::string::npos);
}

TEST_F(AdminWebhooksTest, RefusesOptionsThatDoNotGoTogether) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--estado", "entregue"},
           {"--reenviar", pendente_, "--todos-falhos"},
           {"--todos-falhos", "--produto", "loja"},
           {"--produto", "a b"},
           {"extra"},
       }) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = Admin(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("usage error: webhooks: "), std::string::npos) << r.err;
  }
}

TEST(AdminWebhooksWithoutOutbox, ListsNothingAndQueuesNothing) {
  test_support::ScratchDatabase scratch("admin_wh_none");
  auto list = tools_test::RunTool({NPS_ADMIN_BINARY, {"webhooks"}, scratch.url()});
  EXPECT_EQ(list.status, 0) << list.err;
  // Only the header: listing treats a missing outbox as empty, while requeuing below reports it as
  // an error.
  EXPECT_EQ(Lines(list.out).size(), 1u);
  auto failed =
      tools_test::RunTool({NPS_ADMIN_BINARY, {"webhooks", "--todos-falhos"}, scratch.url()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("no webhook outbox"), std::string::npos) << failed.err;
}

}  // namespace
