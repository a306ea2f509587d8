// Without NPS_PRODUTOS, requests still create a new product's table on first use, but only up to
// NPS_MAX_PRODUTOS tables in the database and 60 new tables a minute per process. Past either,
// every survey route answers a product without a table with its invalid-product reply and
// creates nothing; products whose tables exist are always served; a metric counts the refusals.

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/pg.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::PgTestConnection;
using test_support::ScratchDatabase;
using test_support::UniqueName;

constexpr std::string_view kUnknownId = "00000000-0000-0000-0000-000000000000";

struct Reply {
  int status = 0;
  std::string body;
  bool operator==(const Reply&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Reply& r) {
  return os << r.status << " " << r.body;
}

// One request of each survey route for `produto`; each creates the table when it may.
enum Route { kPedido, kForm, kPatch };
const char* const kRouteNames[] = {"open request", "form", "answer"};
Reply Call(uint16_t port, Route route, const std::string& produto) {
  std::optional<test_support::HttpResponse> r;
  switch (route) {
    case kPedido:
      r = test_support::Fetch(
          port, "POST", "/api/nps/pedido", {},
          R"({"produto_nome":")" + produto +
              R"(","inquilino_codigo":"t","inquilino_nome":"T","usuario_codigo":")" +
              UniqueName("u") + R"(","usuario_nome":"U"})");
      break;
    case kForm:
      r = test_support::Fetch(port, "GET",
                              "/nps/" + produto + "/" + std::string(kUnknownId) + "/form");
      break;
    case kPatch:
      r = test_support::Fetch(port, "PATCH", "/api/nps/" + produto + "/" + std::string(kUnknownId),
                              {}, R"({"nota":7})");
      break;
  }
  EXPECT_TRUE(r) << kRouteNames[route] << " " << produto;
  if (!r) return {};
  // A grant's id differs every time: only its shape counts.
  if (r->body.starts_with("{\"pode_abrir\":true,")) return {r->status, "granted"};
  return {r->status, r->body};
}

// What each route answers when it serves a product (with an unknown id), and when it refuses it.
const Reply kServed[] = {{200, "granted"}, {404, "nao encontrado"}, {200, "{\"ok\":true}\n"}};
const Reply kRefused[] = {{400, "{\"error\":\"produto_invalido\"}\n"},
                          {400, "produto invalido"},
                          {400, "{\"error\":\"produto_invalido\"}\n"}};

// A server over a database of its own, so that the tables other tests make do not count.
class CapsServer {
 public:
  explicit CapsServer(std::map<std::string, std::string> env) : db_("caps") {
    port_ = test_support::FreePort();
    metrics_port_ = test_support::FreePort();
    env["METRICS_ADDR"] = "127.0.0.1:" + std::to_string(metrics_port_);
    server_ = test_support::StartServerProcess(NPS_SERVER_BINARY, port_, db_.url(),
                                               {.env = env, .stdout_path = ""});
  }
  ~CapsServer() {
    if (server_) server_->Signal(SIGTERM);
    if (server_) server_->Wait(20s);
  }
  bool up() const { return server_ != nullptr; }
  uint16_t port() const { return port_; }
  PgTestConnection& pg() { return *pg_; }
  std::string ProductTables() {
    return pg_
        ->Value(
            "SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND "
            "starts_with(tablename, 'nps_')")
        .value_or("?");
  }
  bool TableExists(const std::string& produto) {
    return pg_->Value("SELECT to_regclass($1) IS NOT NULL", {"nps_" + produto}) == "t";
  }
  // The value of one metric line, "" when it is missing.
  std::string Metric(const std::string& series) {
    auto r = test_support::Fetch(metrics_port_, "GET", "/metrics");
    if (!r) return "";
    size_t at = r->body.find("\n" + series + " ");
    if (at == std::string::npos) return "";
    at += series.size() + 2;
    return r->body.substr(at, r->body.find('\n', at) - at);
  }

 private:
  ScratchDatabase db_;
  std::unique_ptr<PgTestConnection> pg_ = std::make_unique<PgTestConnection>(db_.url());
  uint16_t port_ = 0, metrics_port_ = 0;
  std::unique_ptr<ChildProcess> server_;
};

TEST(TableCaps, PastTheMaximumNoRouteCreatesATableAndExistingOnesAreServed) {
  CapsServer server(std::map<std::string, std::string>{{"NPS_MAX_PRODUTOS", "3"}});
  ASSERT_TRUE(server.up());
  // Three products, each created by another route.
  std::vector<std::string> produtos = {UniqueName("a"), UniqueName("b"), UniqueName("c")};
  for (Route route : {kPedido, kForm, kPatch}) {
    SCOPED_TRACE(kRouteNames[route]);
    EXPECT_EQ(Call(server.port(), route, produtos[route]), kServed[route]);
  }
  EXPECT_EQ(server.ProductTables(), "3");

  std::string fourth = UniqueName("d");
  for (Route route : {kPedido, kForm, kPatch}) {
    SCOPED_TRACE(kRouteNames[route]);
    EXPECT_EQ(Call(server.port(), route, fourth), kRefused[route]);
    // A product name that is not valid keeps the same reply.
    EXPECT_EQ(Call(server.port(), route, "nao-valido!"), kRefused[route]);
    // Every existing table, whichever route made it, is served on every route.
    for (const std::string& produto : produtos) {
      EXPECT_EQ(Call(server.port(), route, produto), kServed[route]) << produto;
    }
  }
  EXPECT_FALSE(server.TableExists(fourth));
  EXPECT_EQ(server.ProductTables(), "3");
  EXPECT_EQ(server.Metric("nps_product_tables_refused_total{reason=\"full\"}"), "3");

  // The bound is the database's count, read again: a table removed frees its place.
  server.pg().Query("DROP TABLE nps_" + produtos[0]);
  EXPECT_EQ(Call(server.port(), kPedido, fourth), kServed[kPedido]);
  EXPECT_TRUE(server.TableExists(fourth));
}

TEST(TableCaps, TheSixtyFirstNewTableOfAMinuteIsRefused) {
  CapsServer server(std::map<std::string, std::string>{});
  ASSERT_TRUE(server.up());
  // Sixty new products through the form route, which any web page can request with <img>.
  std::vector<std::string> produtos;
  for (int i = 0; i < 60; ++i) {
    produtos.push_back(UniqueName("r"));
    ASSERT_EQ(Call(server.port(), kForm, produtos.back()), kServed[kForm]) << i;
  }
  std::string late = UniqueName("tarde");
  for (Route route : {kPedido, kForm, kPatch}) {
    SCOPED_TRACE(kRouteNames[route]);
    EXPECT_EQ(Call(server.port(), route, late), kRefused[route]);
    EXPECT_EQ(Call(server.port(), route, produtos[route]), kServed[route]);
  }
  EXPECT_FALSE(server.TableExists(late));
  EXPECT_EQ(server.ProductTables(), "60");
  EXPECT_EQ(server.Metric("nps_product_tables_refused_total{reason=\"rate\"}"), "3");
  EXPECT_EQ(server.Metric("nps_product_tables_refused_total{reason=\"full\"}"), "0");
}

TEST(TableCapsConfig, AMaximumThatIsNotAWholeNumberStopsTheStartUp) {
  const std::string unreachable =
      "postgres://nobody@127.0.0.1:" + std::to_string(test_support::FreePort()) + "/x";
  for (const std::string value : {"mil", "-1", "10 ", "1e3"}) {
    SCOPED_TRACE(value);
    test_support::ProcessOptions options;
    options.args = {NPS_SERVER_BINARY};
    options.env = {{"DATABASE_URL", unreachable},
                   {"ADDR", "127.0.0.1:" + std::to_string(test_support::FreePort())},
                   {"NPS_MAX_PRODUTOS", value}};
    ChildProcess server(std::move(options));
    EXPECT_EQ(server.Wait(20s), 2);
    EXPECT_EQ(server.Stderr(),
              "invalid NPS_MAX_PRODUTOS \"" + value + "\": want a whole number of tables\n");
  }
}

}  // namespace
