// NPS_PRODUTOS: with a list, every survey route refuses any other product with its own reply for
// an invalid product name and sends no statement (no table appears); without one, every valid
// name is served as before. A list entry that is not a valid product name stops the start-up.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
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

constexpr std::string_view kUnknownId = "00000000-0000-0000-0000-000000000000";

test_support::ProcessOptions ServerOptions(uint16_t port, const std::string& database_url,
                                           const std::optional<std::string>& produtos) {
  test_support::ProcessOptions options;
  options.args = {NPS_SERVER_BINARY};
  if (const char* path = std::getenv("PATH")) options.env["PATH"] = path;
  options.env["TZ"] = "UTC";
  options.env["DATABASE_URL"] = database_url;
  options.env["ADDR"] = "127.0.0.1:" + std::to_string(port);
  if (produtos) options.env["NPS_PRODUTOS"] = *produtos;
  return options;
}

std::string PedidoBody(const std::string& produto) {
  return R"({"produto_nome":")" + produto +
         R"(","inquilino_codigo":"t","inquilino_nome":"T","usuario_codigo":"u","usuario_nome":"U"})";
}

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

class Produtos : public ::testing::Test {
 protected:
  // Two products on the list (one written in capitals with spaces around it, as an operator
  // might), and one product that is not on it.
  static void SetUpTestSuite() {
    listed_ = UniqueName("listado");
    second_ = UniqueName("outro_listado");
    unlisted_ = UniqueName("fora");
    restricted_ = Start(" " + Upper(listed_) + " ," + second_, restricted_port_);
    open_ = Start(std::nullopt, open_port_);
    // An empty list is the same as none.
    empty_ = Start("", empty_port_);
  }
  static void TearDownTestSuite() {
    for (auto* server : {&restricted_, &open_, &empty_}) {
      if (*server) (*server)->Signal(SIGTERM);
      if (*server) (*server)->Wait(20s);
      server->reset();
    }
  }
  static std::unique_ptr<ChildProcess> Start(const std::optional<std::string>& produtos,
                                             uint16_t& port) {
    port = test_support::FreePort();
    auto server = std::make_unique<ChildProcess>(
        ServerOptions(port, test_support::TestDatabaseUrl(), produtos));
    if (!test_support::WaitUntilServing(*server, port)) return nullptr;
    return server;
  }
  void SetUp() override { ASSERT_TRUE(restricted_ && open_ && empty_) << "a server did not start"; }

  struct Reply {
    int status;
    std::string body;
  };
  static Reply Call(uint16_t port, const std::string& method, const std::string& target,
                    const std::string& body = "") {
    auto r = test_support::Fetch(port, method, target, {}, body);
    EXPECT_TRUE(r) << method << " " << target;
    return r ? Reply{r->status, r->body} : Reply{0, ""};
  }
  bool TableExists(const std::string& produto) {
    return pg_.Value("SELECT to_regclass($1) IS NOT NULL", {"nps_" + produto}) == "t";
  }

  static inline std::string listed_, second_, unlisted_;
  static inline uint16_t restricted_port_ = 0, open_port_ = 0, empty_port_ = 0;
  static inline std::unique_ptr<ChildProcess> restricted_, open_, empty_;
  PgTestConnection pg_;
};

// One request of each survey route for `produto`.
struct RouteCase {
  const char* route;
  std::string method;
  std::string target;
  std::string body;
};
std::vector<RouteCase> Routes(const std::string& produto) {
  return {
      {"open request", "POST", "/api/nps/pedido", PedidoBody(produto)},
      {"form", "GET", "/nps/" + produto + "/" + std::string(kUnknownId) + "/form", ""},
      {"answer", "PATCH", "/api/nps/" + produto + "/" + std::string(kUnknownId), R"({"nota":7})"},
  };
}

TEST_F(Produtos, AListRefusesEveryOtherProductOnEveryRouteWithoutAStatement) {
  // The routes' own replies for an invalid product name.
  const std::vector<Reply> refused = {{400, "{\"error\":\"produto_invalido\"}\n"},
                                      {400, "produto invalido"},
                                      {400, "{\"error\":\"produto_invalido\"}\n"}};
  auto routes = Routes(unlisted_);
  for (size_t i = 0; i < routes.size(); ++i) {
    SCOPED_TRACE(routes[i].route);
    auto r = Call(restricted_port_, routes[i].method, routes[i].target, routes[i].body);
    EXPECT_EQ(r.status, refused[i].status);
    EXPECT_EQ(r.body, refused[i].body);
  }
  EXPECT_FALSE(TableExists(unlisted_)) << "a refused product reached the database";
  // A name that does not normalise keeps its usual reply.
  EXPECT_EQ(Call(restricted_port_, "POST", "/api/nps/pedido", PedidoBody("Loja Virtual")).body,
            "{\"error\":\"produto_invalido\"}\n");
}

TEST_F(Produtos, ListedProductsAreServedAsAlwaysUnderAnySpelling) {
  for (const std::string& spelling : {Upper(listed_), listed_, second_}) {
    SCOPED_TRACE(spelling);
    auto routes = Routes(spelling);
    const std::vector<Reply> served = {
        {200, ""}, {404, "nao encontrado"}, {200, "{\"ok\":true}\n"}};
    for (size_t i = 0; i < routes.size(); ++i) {
      SCOPED_TRACE(routes[i].route);
      auto r = Call(restricted_port_, routes[i].method, routes[i].target, routes[i].body);
      EXPECT_EQ(r.status, served[i].status) << r.body;
      if (i == 0) {
        EXPECT_TRUE(r.body.starts_with("{\"pode_abrir\":")) << r.body;
      } else {
        EXPECT_EQ(r.body, served[i].body);
      }
    }
  }
  EXPECT_TRUE(TableExists(listed_));
  EXPECT_TRUE(TableExists(second_));
}

TEST_F(Produtos, WithoutAListOrWithAnEmptyOneEveryValidProductIsServed) {
  for (uint16_t port : {open_port_, empty_port_}) {
    std::string produto = UniqueName("qualquer");
    auto routes = Routes(produto);
    EXPECT_TRUE(Call(port, routes[0].method, routes[0].target, routes[0].body)
                    .body.starts_with("{\"pode_abrir\":true,"));
    EXPECT_EQ(Call(port, routes[1].method, routes[1].target).status, 404);
    EXPECT_EQ(Call(port, routes[2].method, routes[2].target, routes[2].body).body,
              "{\"ok\":true}\n");
    EXPECT_TRUE(TableExists(produto));
  }
}

// Like a missing DATABASE_URL: one plain line on standard error, status 2, and no connection
// attempted (the database named here does not answer, which would give status 1).
TEST(ProdutosConfig, AnEntryThatIsNotAValidProductNameStopsTheStartUp) {
  const std::string unreachable =
      "postgres://nobody@127.0.0.1:" + std::to_string(test_support::FreePort()) + "/x";
  struct Case {
    std::string list;
    std::string message;
  } cases[] = {
      {"loja,Loja Virtual", "invalid NPS_PRODUTOS: \"Loja Virtual\" is not a valid product name\n"},
      {"loja,", "invalid NPS_PRODUTOS: \"\" is not a valid product name\n"},
      {"2fa", "invalid NPS_PRODUTOS: \"2fa\" is not a valid product name\n"},
      {"   ", "invalid NPS_PRODUTOS: \"   \" is not a valid product name\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    ChildProcess server(ServerOptions(test_support::FreePort(), unreachable, c.list));
    EXPECT_EQ(server.Wait(20s), 2);
    EXPECT_EQ(server.Stderr(), c.message);
  }
}

}  // namespace
