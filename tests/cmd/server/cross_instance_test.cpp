// Several real server processes over one database: one user's simultaneous open requests are
// granted once whichever instances they reach, and a request that stops waiting for the user's
// database lock leaves neither the lock nor a transaction behind.

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <future>
#include <latch>
#include <memory>
#include <regex>
#include <thread>

#include "tests/support/http_client.h"
#include "tests/support/pg.h"
#include "tests/support/server_process.h"
#include "tests/support/survey_load.h"

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::HttpConnection;
using test_support::HttpResponse;
using test_support::PgTestConnection;
using test_support::UniqueName;

constexpr int kInstances = 3;
constexpr int kSimultaneous = 60;
constexpr int kRounds = 20;

const std::string kErro = "{\"pode_abrir\":false,\"motivo\":\"erro\"}\n";
const std::string kPedidoEmAberto = "{\"pode_abrir\":false,\"motivo\":\"pedido_em_aberto\"}\n";

// The entries of pg_locks on the bigint advisory lock $1.
const std::string kOnLock =
    " FROM pg_locks WHERE locktype = 'advisory' AND objsubid = 1 "
    "AND ((classid::bigint << 32) | objid::bigint) = $1::bigint";

std::string Body(const std::string& produto, const std::string& usuario) {
  return R"({"produto_nome":")" + produto +
         R"(","inquilino_codigo":"t","inquilino_nome":"T","usuario_codigo":")" + usuario +
         R"(","usuario_nome":"U"})";
}

std::string PedidoRequest(const std::string& produto, const std::string& usuario) {
  return test_support::BuildRequest("POST", "/api/nps/pedido", {}, Body(produto, usuario));
}

bool Granted(const HttpResponse& r) {
  static const std::regex granted(R"re(^\{"pode_abrir":true,"id":"[0-9a-f-]{36}"\}\n$)re");
  return r.status == 200 && std::regex_match(r.body, granted);
}

class CrossInstance : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (auto& server : servers_) {
      uint16_t port = test_support::FreePort();
      server = test_support::StartServerProcess(NPS_SERVER_BINARY, port,
                                                test_support::TestDatabaseUrl());
      ports_.push_back(port);
    }
  }
  static void TearDownTestSuite() {
    for (auto& server : servers_) {
      if (server) server->Signal(SIGTERM);
      if (server) server->Wait(20s);
      server.reset();
    }
    ports_.clear();
  }
  void SetUp() override {
    for (auto& server : servers_) ASSERT_TRUE(server) << "a server did not start";
  }

  // Rows of `usuario` in the product's table.
  std::string Rows(const std::string& produto, const std::string& usuario) {
    return pg_
        .Value("SELECT count(*) FROM nps_" + produto + " WHERE usuario_codigo = $1", {usuario})
        .value_or("?");
  }
  // Lock entries on the advisory lock `id` (held or awaited) of backends other than the test's.
  std::string OthersOnLock(const std::string& id) {
    return pg_.Value("SELECT count(*)" + kOnLock + " AND pid <> pg_backend_pid()", {id})
        .value_or("?");
  }
  // The backend that waits for the advisory lock `id`, or empty.
  std::string WaiterOnLock(const std::string& id) {
    return pg_.Value("SELECT min(pid)" + kOnLock + " AND NOT granted", {id}).value_or("");
  }
  // Whether backend `pid` is still inside a transaction ("0" once it has ended it or is gone).
  std::string InTransaction(const std::string& pid) {
    return pg_
        .Value(
            "SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int AND xact_start IS NOT NULL",
            {pid})
        .value_or("?");
  }
  // Polls `probe` until it gives `want` or 15 s pass; returns the last value.
  static std::string Await(const std::function<std::string()>& probe, const std::string& want) {
    auto deadline = std::chrono::steady_clock::now() + 15s;
    std::string got = probe();
    while (got != want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      got = probe();
    }
    return got;
  }

  // A product whose table exists (made by a first request of another user).
  std::string NewProduto(const std::string& prefix) {
    std::string produto = UniqueName(prefix);
    auto seed =
        test_support::Fetch(ports_[0], "POST", "/api/nps/pedido", {}, Body(produto, "seed"));
    EXPECT_TRUE(seed && Granted(*seed));
    return produto;
  }

  // Holds the advisory lock of `usuario`'s grants from the test's own connection, sends one open
  // request for that user to the first instance and waits until it waits for the lock. The
  // returned connection carries the request; `waiter` is the server backend that waits.
  std::unique_ptr<HttpConnection> RequestWaitingForLock(const std::string& produto,
                                                        const std::string& usuario,
                                                        const std::string& lock_id,
                                                        std::string& waiter) {
    pg_.Query("BEGIN");
    pg_.Query("SELECT pg_advisory_xact_lock($1::bigint)", {lock_id});
    auto client = std::make_unique<HttpConnection>(ports_[0]);
    EXPECT_TRUE(client->connected());
    EXPECT_TRUE(client->Send(PedidoRequest(produto, usuario)));
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while ((waiter = WaiterOnLock(lock_id)).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(waiter.empty()) << "the request never waited for the user's database lock";
    return client;
  }

  // After the waiter gave up: nothing of it is left at the server, the test's lock still holds,
  // and once it is released the user is granted exactly once.
  void ExpectNothingLeftBehind(const std::string& produto, const std::string& usuario,
                               const std::string& lock_id, const std::string& waiter) {
    EXPECT_EQ(Await([&] { return OthersOnLock(lock_id); }, "0"), "0")
        << "a server backend still holds or awaits the user's lock";
    EXPECT_EQ(Await([&] { return InTransaction(waiter); }, "0"), "0")
        << "the waiter's backend is still inside the grant's transaction";
    pg_.Query("COMMIT");
    EXPECT_EQ(Rows(produto, usuario), "0") << "the abandoned request inserted a row";
    auto after =
        test_support::Fetch(ports_[1], "POST", "/api/nps/pedido", {}, Body(produto, usuario));
    ASSERT_TRUE(after);
    EXPECT_TRUE(Granted(*after)) << after->body;
    EXPECT_EQ(Rows(produto, usuario), "1");
  }

  static inline std::array<std::unique_ptr<ChildProcess>, kInstances> servers_;
  static inline std::vector<uint16_t> ports_;
  PgTestConnection pg_;
};

TEST_F(CrossInstance, SimultaneousRequestsForOneUserOverThreeInstancesGrantOnce) {
  std::string produto = NewProduto("instancias");
  for (int round = 0; round < kRounds; ++round) {
    std::string usuario = "u" + std::to_string(round);
    std::string request = PedidoRequest(produto, usuario);
    // Every connection is open before any request leaves, so that the requests really overlap.
    std::vector<std::unique_ptr<HttpConnection>> clients;
    for (int i = 0; i < kSimultaneous; ++i) {
      clients.push_back(std::make_unique<HttpConnection>(ports_[i % kInstances]));
      ASSERT_TRUE(clients.back()->connected());
    }
    std::latch start(kSimultaneous);
    std::vector<std::future<std::optional<HttpResponse>>> replies;
    for (auto& client : clients) {
      replies.push_back(std::async(std::launch::async, [&, c = client.get()] {
        start.arrive_and_wait();
        if (!c->Send(request)) return std::optional<HttpResponse>();
        return c->Read();
      }));
    }
    int granted = 0, open = 0;
    std::vector<std::string> others;
    for (auto& f : replies) {
      auto r = f.get();
      if (!r) {
        others.push_back("no reply");
      } else if (Granted(*r)) {
        ++granted;
      } else if (r->status == 200 && r->body == kPedidoEmAberto) {
        ++open;
      } else {
        others.push_back(std::to_string(r->status) + " " + r->body);
      }
    }
    EXPECT_EQ(granted, 1) << "round " << round;
    EXPECT_EQ(open, kSimultaneous - 1) << "round " << round;
    EXPECT_TRUE(others.empty()) << "round " << round << ": " << others.front();
    EXPECT_EQ(Rows(produto, usuario), "1") << "round " << round;
    if (HasFailure()) break;
  }
}

TEST_F(CrossInstance, WaiterWhoseClientLeavesLeavesNoLockBehind) {
  std::string produto = NewProduto("desistente");
  std::string lock_id = test_support::GrantLockId(pg_, "nps_" + produto, "t", "w");
  ASSERT_FALSE(lock_id.empty());
  std::string waiter;
  auto client = RequestWaitingForLock(produto, "w", lock_id, waiter);
  client->Close();  // the request's context ends with its connection
  ExpectNothingLeftBehind(produto, "w", lock_id, waiter);
}

TEST_F(CrossInstance, WaiterWhoseDeadlinePassesGetsErroAndLeavesNoLockBehind) {
  std::string produto = NewProduto("paciente");
  std::string lock_id = test_support::GrantLockId(pg_, "nps_" + produto, "t", "w");
  ASSERT_FALSE(lock_id.empty());
  std::string waiter;
  auto client = RequestWaitingForLock(produto, "w", lock_id, waiter);
  auto reply = client->Read(false, 30s);  // the 15-second request deadline passes first
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, kErro);
  ExpectNothingLeftBehind(produto, "w", lock_id, waiter);
}

}  // namespace
