// Webhook delivery through faults: a server killed in the middle of a burst, two instances on
// one outbox, the database going away. What must hold: every answer acknowledged with
// {"ok":true} has its event stored and delivered, and a duplicate carries the same webhook-id.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "tests/cmd/server/webhooks_fixture.h"
#include "tests/support/pg_cluster.h"

namespace webhook_tests {
namespace {

using test_support::PgTestConnection;
using test_support::ScratchDatabase;
using test_support::UniqueName;

// Finishes `ids` from `threads` threads, round-robin over `ports`; returns the ones answered
// {"ok":true}. `after_each` runs after every acknowledged finish with the count so far.
std::vector<std::string> FinishAll(const std::vector<uint16_t>& ports, const std::string& produto,
                                   const std::vector<std::string>& ids, int threads,
                                   const std::function<void(size_t)>& after_each = {}) {
  std::mutex mu;
  std::vector<std::string> acked;
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < ids.size();) {
        uint16_t port = ports[i % ports.size()];
        if (!Patch(port, produto, ids[i], R"({"nota":6,"justificativa":"x","finalizar":true})")) {
          continue;
        }
        size_t n;
        {
          std::lock_guard lock(mu);
          acked.push_back(ids[i]);
          n = acked.size();
        }
        if (after_each) after_each(n);
      }
    });
  }
  for (auto& w : workers) w.join();
  return acked;
}

std::vector<std::string> OpenMany(uint16_t port, const std::string& produto, int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(OpenPedido(port, produto, "u" + std::to_string(i)));
  return ids;
}

// Polls until a message about every one of `pedidos` was delivered (more may come: a finish cut
// off by a fault may have been stored without its reply).
bool WaitForPedidos(const Receiver& receiver, const std::vector<std::string>& pedidos,
                    std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::set<std::string> seen;
    for (const auto& [id, attempts] : receiver.Delivered()) seen.insert(attempts[0].DataText("id"));
    bool all = std::all_of(pedidos.begin(), pedidos.end(),
                           [&](const std::string& p) { return seen.count(p) == 1; });
    if (all) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// Every acknowledged answer arrived, valid, and every answer's messages share one webhook-id.
void ExpectEveryAckedDelivered(const Receiver& receiver, const std::vector<std::string>& acked) {
  std::map<std::string, std::set<std::string>> ids_by_pedido;
  for (const auto& m : receiver.Messages()) {
    EXPECT_TRUE(m.valid) << m.error;
    ids_by_pedido[m.DataText("id")].insert(m.id);
  }
  for (const auto& pedido : acked) {
    SCOPED_TRACE(pedido);
    ASSERT_EQ(ids_by_pedido.count(pedido), 1u);
    EXPECT_EQ(ids_by_pedido[pedido].size(), 1u);
  }
}

TEST(WebhookReliability, AServerKilledMidBurstLosesNoAcknowledgedEvent) {
  ScratchDatabase db("wh_kill");
  Receiver receiver;
  ASSERT_TRUE(receiver.Start());
  std::string produto = UniqueName("whk");
  WebhookServer server(db.url(), "[" + EndpointJson(receiver.Url(), produto) + "]");
  ASSERT_TRUE(server.Start());
  auto ids = OpenMany(server.port(), produto, 300);
  std::atomic<bool> killed{false};
  pid_t pid = server.process().pid();
  auto acked = FinishAll({server.port()}, produto, ids, 8, [&](size_t n) {
    if (n == 100 && !killed.exchange(true)) ::kill(pid, SIGKILL);
  });
  ASSERT_TRUE(killed.load());
  server.process().Wait(10s);
  EXPECT_GE(acked.size(), 100u);
  EXPECT_LT(acked.size(), ids.size());

  PgTestConnection pg(db.url());
  for (const auto& id : acked) {
    EXPECT_EQ(pg.Value("SELECT count(*) FROM webhooks.eventos WHERE pedido_id = $1", {id}), "1");
  }
  ASSERT_TRUE(server.Start());  // the same instance again: it takes over what it had claimed
  ASSERT_TRUE(WaitForPedidos(receiver, acked, 60s));
  ExpectEveryAckedDelivered(receiver, acked);
}

TEST(WebhookReliability, TwoInstancesDeliverEachEventOnce) {
  ScratchDatabase db("wh_two");
  Receiver receiver;
  ASSERT_TRUE(receiver.Start());
  std::string produto = UniqueName("wh2");
  std::string file = "[" + EndpointJson(receiver.Url(), produto) + "]";
  WebhookServer a(db.url(), file);
  WebhookServer b(db.url(), file);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  auto ids = OpenMany(a.port(), produto, 200);
  auto acked = FinishAll({a.port(), b.port()}, produto, ids, 8);
  ASSERT_EQ(acked.size(), ids.size());
  ASSERT_TRUE(receiver.WaitDelivered(ids.size(), 60s));
  auto messages = receiver.Messages();
  EXPECT_EQ(messages.size(), ids.size());  // no event sent twice
  ExpectEveryAckedDelivered(receiver, acked);
}

TEST(WebhookReliability, ADatabaseOutageLeavesEveryAcknowledgedEventStored) {
  auto cluster = test_support::PgCluster::Create();
  ASSERT_TRUE(cluster && cluster->Start());
  Receiver receiver;
  ASSERT_TRUE(receiver.Start());
  std::string produto = UniqueName("whp");
  WebhookServer server(cluster->Url(), "[" + EndpointJson(receiver.Url(), produto) + "]");
  ASSERT_TRUE(server.Start());
  auto ids = OpenMany(server.port(), produto, 200);

  std::atomic<bool> restarted{false};
  std::thread outage;
  auto acked = FinishAll({server.port()}, produto, ids, 8, [&](size_t n) {
    if (n == 60 && !restarted.exchange(true)) {
      outage = std::thread([&] {
        cluster->Stop(test_support::PgCluster::StopMode::kImmediate);
        std::this_thread::sleep_for(2s);
        cluster->Start();
      });
    }
  });
  if (outage.joinable()) outage.join();
  ASSERT_TRUE(restarted.load());
  EXPECT_GE(acked.size(), 60u);
  // Finishes refused during the outage are retried by their users; here the ones still open.
  std::set<std::string> done(acked.begin(), acked.end());
  std::vector<std::string> rest;
  for (const auto& id : ids) {
    if (!done.count(id)) rest.push_back(id);
  }
  for (const auto& id : FinishAll({server.port()}, produto, rest, 4)) acked.push_back(id);

  PgTestConnection pg(cluster->Url());
  for (const auto& id : acked) {
    EXPECT_EQ(pg.Value("SELECT count(*) FROM webhooks.eventos WHERE pedido_id = $1 AND tipo = "
                       "'resposta.finalizada'",
                       {id}),
              "1");
  }
  ASSERT_TRUE(WaitForPedidos(receiver, acked, 60s));
  ExpectEveryAckedDelivered(receiver, acked);
}

}  // namespace
}  // namespace webhook_tests
