// Clients that leave before their reply, against the real server with metrics and the access
// log on: such a request is recorded as status 0, never as bad input ("produto_invalido") or a
// failed grant, and a grant cut off inside its transaction gives its connection back to the
// pool (cancelled, rolled back, reused) instead of costing a new PostgreSQL session.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/exposition.h"
#include "tests/support/http_client.h"
#include "tests/support/pg.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"
#include "tests/support/survey_load.h"

namespace {

using namespace std::chrono_literals;
using test_support::Fetch;
using test_support::HttpConnection;
using test_support::PedidoRequest;
using test_support::Sample;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string kPedido = "http_requests_total{route=\"/api/nps/pedido\",code=\"";

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  for (auto end = Clock::now() + limit; Clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

class ClientGone : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    port_ = test_support::FreePort();
    metrics_port_ = test_support::FreePort();
    app_ = test_support::UniqueName("nps_gone");
    stdout_path_ = (fs::temp_directory_path() / test_support::UniqueName("nps-stdout")).string();
    std::string url = test_support::TestDatabaseUrl();
    url +=
        (url.find('?') == std::string::npos ? "?" : "&") + std::string("application_name=") + app_;
    test_support::ServerSettings settings;
    settings.env["METRICS_ADDR"] = "127.0.0.1:" + std::to_string(metrics_port_);
    settings.env["ACCESS_LOG"] = "stdout";
    settings.stdout_path = stdout_path_;
    server_ = test_support::StartServerProcess(NPS_SERVER_BINARY, port_, url, settings);
    up_ = server_ &&
          Eventually([] { return Fetch(metrics_port_, "GET", "/metrics").has_value(); }, 30s);
  }
  static void TearDownTestSuite() {
    if (server_) server_->Signal(SIGTERM);
    if (server_) server_->Wait(20s);
    server_.reset();
    fs::remove(stdout_path_);
  }

 protected:
  void SetUp() override { ASSERT_TRUE(up_) << "the server did not start"; }

  static std::string Scrape() {
    auto r = Fetch(metrics_port_, "GET", "/metrics");
    EXPECT_TRUE(r && r->status == 200);
    return r ? r->body : "";
  }
  static double Value(const std::string& scrape, const std::string& series) {
    return Sample(scrape, series).value_or(0);
  }
  // Waits until no request is being served and every connection is back in the pool.
  static std::string ScrapeWhenQuiet() {
    std::string scrape;
    EXPECT_TRUE(Eventually([&] {
      scrape = Scrape();
      return Value(scrape, "http_requests_in_flight") == 0 &&
             Value(scrape, "pg_pool_in_use_connections") == 0;
    }));
    return scrape;
  }
  static std::string Grant(const std::string& produto, const std::string& usuario) {
    HttpConnection client(port_);
    EXPECT_TRUE(client.Send(PedidoRequest(produto, usuario)));
    auto reply = client.Read();
    return reply ? std::to_string(reply->status) + " " + reply->body : "no reply";
  }
  // Access-log lines of the open-request route with status 0.
  static int LoggedAsStatusZero() {
    std::ifstream in(stdout_path_);
    int count = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"route\":\"/api/nps/pedido\"") != std::string::npos &&
          line.find("\"status\":0,") != std::string::npos) {
        ++count;
      }
    }
    return count;
  }

  static inline uint16_t port_ = 0, metrics_port_ = 0;
  static inline std::string app_, stdout_path_;
  static inline std::unique_ptr<test_support::ChildProcess> server_;
  static inline bool up_ = false;
};

// Deterministic: the grant waits inside its transaction for the user's lock, which the test
// holds, and the client leaves then.
TEST_F(ClientGone, GrantCutOffInItsTransactionIsRolledBackReusedAndRecordedAsStatusZero) {
  const std::string produto = test_support::UniqueName("gone_tx");
  ASSERT_EQ(Grant(produto, "first").substr(0, 4), "200 ");
  const std::string before = ScrapeWhenQuiet();
  const int logged_before = LoggedAsStatusZero();

  test_support::PgTestConnection holder, observer;
  holder.Query("BEGIN");
  holder.Query("SELECT pg_advisory_xact_lock($1::bigint)",
               {test_support::GrantLockId(observer, "nps_" + produto, "t1", "w")});
  auto waiting_for_lock = [&] {
    return observer.Value(
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 AND "
        "wait_event_type = 'Lock' AND wait_event = 'advisory'",
        {app_});
  };
  {
    HttpConnection client(port_);
    ASSERT_TRUE(client.Send(PedidoRequest(produto, "w")));
    ASSERT_TRUE(Eventually([&] { return waiting_for_lock() == "1"; }))
        << "the grant did not reach the lock";
  }  // the client leaves
  EXPECT_TRUE(Eventually([&] { return waiting_for_lock() == "0"; }))
      << "the grant still waits at the server";
  holder.Query("ROLLBACK");

  const std::string after = ScrapeWhenQuiet();
  EXPECT_EQ(Value(after, kPedido + "0\"}") - Value(before, kPedido + "0\"}"), 1);
  for (const char* code : {"200", "400"}) {
    EXPECT_EQ(Value(after, kPedido + code + "\"}"), Value(before, kPedido + code + "\"}")) << code;
  }
  EXPECT_EQ(Value(after, "nps_pedidos_failed_total"), Value(before, "nps_pedidos_failed_total"));
  EXPECT_EQ(Value(after, "pg_pool_closed_connections_total"),
            Value(before, "pg_pool_closed_connections_total"))
      << "the cut-off grant's connection was closed instead of reused";
  EXPECT_TRUE(Eventually([&] { return LoggedAsStatusZero() == logged_before + 1; }));
  EXPECT_EQ(observer.Value("SELECT count(*) FROM nps_" + produto + " WHERE usuario_codigo = 'w'"),
            "0");
  // The user's lock and row are free: the same user is granted now, on the same session.
  EXPECT_EQ(Grant(produto, "w").substr(0, 4), "200 ");
  EXPECT_EQ(Value(ScrapeWhenQuiet(), "pg_pool_opened_connections_total"),
            Value(before, "pg_pool_opened_connections_total"));
}

// Many clients that each leave at a random moment of their grant (within 25 ms: most leave during
// the table step, some during the checks or the grant's transaction): none is counted as bad
// input or a failed grant, and the pool opens next to no new session for them. Closing the
// connections cut off inside the transaction cost about 5 % of the aborts here.
TEST_F(ClientGone, AbortStormKeepsThePoolsSessions) {
  const std::string produto = test_support::UniqueName("gone_storm");
  ASSERT_EQ(Grant(produto, "first").substr(0, 4), "200 ");
  const std::string before = ScrapeWhenQuiet();

  constexpr int kClients = 16, kEach = 60;
  std::atomic<int> sent{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 random(static_cast<unsigned>(c));
      std::uniform_int_distribution<int> pause_us(0, 25000);
      for (int i = 0; i < kEach; ++i) {
        HttpConnection client(port_);
        std::string user = "u" + std::to_string(c) + "_" + std::to_string(i);
        if (client.Send(PedidoRequest(produto, user))) ++sent;
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
      }  // each client leaves, answered or not
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_GT(sent.load(), kClients * kEach / 2);

  const std::string after = ScrapeWhenQuiet();
  auto delta = [&](const std::string& series) {
    return Value(after, series) - Value(before, series);
  };
  EXPECT_GT(delta(kPedido + "0\"}"), 0) << "no client left before its reply: the storm missed";
  EXPECT_EQ(delta(kPedido + "400\"}"), 0) << "a client that left was answered as bad input";
  EXPECT_EQ(delta("nps_pedidos_failed_total"), 0) << "a client that left counted as a failed grant";
  // The pool holds at most 10; aborted statements and transactions are recovered, not replaced.
  EXPECT_LE(delta("pg_pool_opened_connections_total"), 10)
      << "closed: " << delta("pg_pool_closed_connections_total") << " of " << sent.load();
  EXPECT_EQ(delta("pg_pool_open_failures_total"), 0);
}

}  // namespace
