// Webhook delivery end to end: the real server, a real receiver that verifies every signature
// with the reference library, PostgreSQL. Each test has a database of its own, so the outbox
// holds only its events.
#include <set>

#include "tests/cmd/server/webhooks_fixture.h"
#include "tests/support/test_ca.h"

namespace webhook_tests {
namespace {

using test_support::PgTestConnection;
using test_support::ScratchDatabase;
using test_support::UniqueName;

// A query that gives no value counts as -1, which equals no expected count, so the comparison in
// the test fails with a readable number instead of an exception from reading an empty optional.
int64_t Count(PgTestConnection& pg, const std::string& sql) {
  return std::stoll(pg.Value(sql).value_or("-1"));
}

// Waits until `sql` (one value) gives "t".
bool WaitTrue(PgTestConnection& pg, const std::string& sql, std::chrono::milliseconds timeout) {
  // The steady clock keeps the deadline right even if the system time is changed while a test
  // runs.
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    // No value, NULL and "f" are all treated as "not yet", so a caller may start waiting before
    // the row it asks about exists.
    if (pg.Value(sql) == "t") return true;
    std::this_thread::sleep_for(50ms);
  }
  // The query is not run once more after the deadline, so a condition that turns true during the
  // last 50 ms pause is still reported as false. Choose time-outs with room to spare.
  return false;
}

// Three finished answers and one later change must give exactly four events. The other saves are
// there to show what gives none. Each event is then looked up by type and survey id, so the order
// of arrival does not matter.
TEST(WebhookDelivery, EveryFinishedAnswerArrivesSignedWithItsBody) {
  ScratchDatabase db("wh_body");
  Receiver receiver;
  ASSERT_TRUE(receiver.Start());
  std::string produto = UniqueName("whb");
  std::string outro = UniqueName("whx");
  WebhookServer server(db.url(), "[" + EndpointJson(receiver.Url(), produto) + "]");
  ASSERT_TRUE(server.Start());
  uint16_t port = server.port();

  std::string promotor = OpenPedido(port, produto, "u1");
  // This save does not finish the answer. The event comes from the next request, which carries no
  // answer values, so its body must be built from what was stored: nota 10 and the text without
  // its outer spaces, "Ótimo".
  ASSERT_TRUE(Patch(port, produto, promotor, R"({"nota":10,"justificativa":"  Ótimo  "})"));
  ASSERT_TRUE(Patch(port, produto, promotor, R"({"finalizar":true})"));
  std::string neutro = OpenPedido(port, produto, "u2");
  // The score and the finish may share one request. No justificativa is sent, so the event must
  // carry null for it, shown as "<null>" in the table below.
  ASSERT_TRUE(Patch(port, produto, neutro, R"({"nota":7,"finalizar":true})"));
  std::string detrator = OpenPedido(port, produto, "u3");
  ASSERT_TRUE(
      Patch(port, produto, detrator, R"({"nota":3,"justificativa":"ruim","finalizar":true})"));
  // Neither the same values again nor a second finish change a finished answer: no event.
  ASSERT_TRUE(Patch(port, produto, detrator, R"({"nota":3,"justificativa":"ruim"})"));
  ASSERT_TRUE(Patch(port, produto, detrator, R"({"finalizar":true})"));
  // A new text on a finished answer does count as a change. It gives resposta.alterada, which
  // still carries the stored nota 3 that this request leaves out.
  ASSERT_TRUE(Patch(port, produto, detrator, R"({"justificativa":"pior"})"));
  // A partial save, and another product's finish, write nothing.
  std::string aberto = OpenPedido(port, produto, "u4");
  ASSERT_TRUE(Patch(port, produto, aberto, R"({"nota":5})"));
  std::string alheio = OpenPedido(port, outro, "u5");
  ASSERT_TRUE(Patch(port, outro, alheio, R"({"nota":9,"finalizar":true})"));

  PgTestConnection pg(db.url());
  // Read straight after the last reply without waiting, so the events must already be stored when
  // the PATCH is answered. Deliveries may be under way by now, but a delivered event keeps its row
  // and only changes its estado, so the count stays 4.
  EXPECT_EQ(Count(pg, "SELECT count(*) FROM webhooks.eventos"), 4);
  ASSERT_TRUE(receiver.WaitDelivered(4, 30s));

  struct Expected {
    std::string type, pedido, nota, justificativa, categoria;
  };
  // The detractor's survey appears twice, once per event type, which is why the search below
  // compares type and id together.
  const Expected expected[] = {
      {"resposta.finalizada", promotor, "10", "Ótimo", "promotor"},
      {"resposta.finalizada", neutro, "7", "<null>", "neutro"},
      {"resposta.finalizada", detrator, "3", "ruim", "detrator"},
      {"resposta.alterada", detrator, "3", "pior", "detrator"},
  };
  auto delivered = receiver.Delivered();
  ASSERT_EQ(delivered.size(), 4u);
  // Accepts UTC with a final Z and optional fractions of a second: 2024-01-02T03:04:05Z and
  // 2024-01-02T03:04:05.123Z match, while an offset such as +00:00 does not.
  static const std::regex rfc3339(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$)");
  for (const auto& e : expected) {
    SCOPED_TRACE(e.type + " " + e.pedido);
    // Points into the local `delivered`, which must stay unchanged while the pointer is in use.
    const Received* found = nullptr;
    for (const auto& [id, attempts] : delivered) {
      const auto& m = attempts.front();
      if (m.Top("type") == e.type && m.DataText("id") == e.pedido) found = &m;
    }
    // A fatal check, because the lines after it dereference the pointer.
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(found->valid) << found->error;
    EXPECT_TRUE(std::regex_match(found->Top("timestamp"), rfc3339)) << found->Top("timestamp");
    EXPECT_TRUE(std::regex_match(found->DataText("respondido_em"), rfc3339));
    EXPECT_EQ(found->DataText("produto"), produto);
    EXPECT_EQ(found->DataText("inquilino_codigo"), "t1");
    EXPECT_EQ(found->DataText("inquilino_nome"), "Tenant One");
    EXPECT_EQ(found->DataText("usuario_nome"), "Ana");
    EXPECT_EQ(found->DataText("usuario_email"), "ana@example.com");
    const Value* nota = found->Data("nota");
    ASSERT_NE(nota, nullptr);
    // The cast makes 7 print as "7"; a floating-point value passed to to_string would print as
    // "7.000000".
    EXPECT_EQ(std::to_string(static_cast<int>(nota->number)), e.nota);
    EXPECT_EQ(found->DataText("justificativa"), e.justificativa);
    EXPECT_EQ(found->DataText("categoria"), e.categoria);
  }
  // The loop above looks at the first attempt of each event only; this covers whatever else was
  // received.
  for (const auto& m : receiver.Messages()) EXPECT_TRUE(m.valid) << m.error;
}

TEST(WebhookDelivery, AFailingReceiverGetsTheFourthAttemptWithTheSameId) {
  ScratchDatabase db("wh_retry");
  ReceiverOptions options;
  // The first three requests get status 500 and the fourth 204.
  options.fail = 3;
  Receiver receiver(options);
  ASSERT_TRUE(receiver.Start());
  std::string produto = UniqueName("whr");
  uint16_t metrics_port = test_support::FreePort();
  WebhookServer server(db.url(), "[" + EndpointJson(receiver.Url(), produto) + "]",
                       {{"METRICS_ADDR", "127.0.0.1:" + std::to_string(metrics_port)}});
  ASSERT_TRUE(server.Start());
  std::string id = OpenPedido(server.port(), produto, "u1");
  ASSERT_TRUE(Patch(server.port(), produto, id, R"({"nota":9,"finalizar":true})"));

  ASSERT_TRUE(receiver.WaitDelivered(1, 30s));
  auto messages = receiver.Messages();
  ASSERT_EQ(messages.size(), 4u);
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    // The repeated id is what lets a receiver recognise a retry as the same event; the attempt
    // number is what changes. Index 0 is attempt 1 with status 500, index 3 is attempt 4 with
    // status 204.
    EXPECT_EQ(messages[i].id, messages[0].id);
    EXPECT_EQ(messages[i].attempt, static_cast<int>(i + 1));
    EXPECT_EQ(messages[i].status, i < 3 ? 500 : 204);
    EXPECT_TRUE(messages[i].valid) << messages[i].error;
  }
  PgTestConnection pg(db.url());
  // Polled, because the receiver has its request before the server can record the outcome. Success
  // must also clear the error left by the third attempt.
  EXPECT_TRUE(WaitTrue(pg,
                       "SELECT estado = 'entregue' AND tentativas = 4 AND ultimo_erro IS NULL "
                       "FROM webhooks.eventos",
                       10s));

  auto metrics = test_support::Fetch(metrics_port, "GET", "/metrics");
  ASSERT_TRUE(metrics.has_value());
  // The line break ends the searched text, so a count of 10 would not pass for 1.
  for (const char* line : {"nps_webhooks_delivered_total 1\n",
                           "nps_webhooks_attempts_failed_total{reason=\"http_5xx\"} 3\n"}) {
    EXPECT_NE(metrics->body.find(line), std::string::npos) << line << metrics->body;
  }
  // The searched text is the start of a signing secret, which must show up neither in the metrics
  // nor on standard error.
  EXPECT_EQ(metrics->body.find("MfKQ9r8GKYqrTwjUPD8"), std::string::npos);
  EXPECT_EQ(server.process().Stderr().find("MfKQ9r8GKYqrTwjUPD8"), std::string::npos);
}

TEST(WebhookDelivery, ASlowReceiverIsRetriedAfterTheTimeOut) {
  ScratchDatabase db("wh_slow");
  ReceiverOptions options;
  options.delay_ms = 12000;  // past the 10-second time-out, for the first attempt only
  options.slow = 1;
  Receiver receiver(options);
  ASSERT_TRUE(receiver.Start());
  std::string produto = UniqueName("whs");
  WebhookServer server(db.url(), "[" + EndpointJson(receiver.Url(), produto) + "]");
  ASSERT_TRUE(server.Start());
  std::string id = OpenPedido(server.port(), produto, "u1");
  // Finishing without a score is enough to create an event.
  ASSERT_TRUE(Patch(server.port(), produto, id, R"({"finalizar":true})"));

  PgTestConnection pg(db.url());
  // The limit has to cover the 10-second time-out of the first attempt, the pause before the
  // second and the second itself. The count of 2 proves that a retry took place. On failure the
  // row's state is printed.
  ASSERT_TRUE(
      WaitTrue(pg, "SELECT estado = 'entregue' AND tentativas = 2 FROM webhooks.eventos", 40s))
      << pg.Value(
               "SELECT estado || ' ' || tentativas || ' ' || coalesce(ultimo_erro, '') FROM "
               "webhooks.eventos")
             .value_or("");
  auto messages = receiver.Messages();
  ASSERT_FALSE(messages.empty());
  for (const auto& m : messages) EXPECT_EQ(m.id, messages[0].id);
}

TEST(WebhookDelivery, AReceiverDownFor20SecondsGetsEverythingAfter) {
  ScratchDatabase db("wh_down");
  Receiver receiver;  // its port is reserved, nothing listens yet
  std::string produto = UniqueName("whd");
  WebhookServer server(db.url(), "[" + EndpointJson(receiver.Url(), produto) + "]");
  ASSERT_TRUE(server.Start());
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(OpenPedido(server.port(), produto, "u" + std::to_string(i)));
    ASSERT_TRUE(Patch(server.port(), produto, ids.back(), R"({"nota":8,"finalizar":true})"));
  }
  std::this_thread::sleep_for(20s);  // the outage itself
  PgTestConnection pg(db.url());
  // Refused connections leave an event pending with its error noted, and 20 seconds must be enough
  // for at least three attempts on each of the five.
  EXPECT_EQ(Count(pg,
                  "SELECT count(*) FROM webhooks.eventos WHERE estado = 'pendente' AND "
                  "tentativas >= 3 AND ultimo_erro LIKE 'connect:%'"),
            5);
  ASSERT_TRUE(receiver.Start());
  // Nothing tells the server that the receiver is back, so each event waits for its next scheduled
  // attempt.
  ASSERT_TRUE(receiver.WaitDelivered(5, 60s));
  std::set<std::string> pedidos;
  for (const auto& [id, attempts] : receiver.Delivered())
    pedidos.insert(attempts[0].DataText("id"));
  // Compared as sets: order and repeated deliveries do not matter, but a lost event does.
  EXPECT_EQ(pedidos, std::set<std::string>(ids.begin(), ids.end()));
}

TEST(WebhookDelivery, AShutdownAbandonsTheAttemptInFlightWhichIsRetriedAfter) {
  ScratchDatabase db("wh_stop");
  ReceiverOptions options;
  options.delay_ms = 60000;  // the first attempt hangs past the whole shutdown
  options.slow = 1;
  Receiver receiver(options);
  ASSERT_TRUE(receiver.Start());
  std::string produto = UniqueName("whq");
  WebhookServer server(db.url(), "[" + EndpointJson(receiver.Url(), produto) + "]");
  ASSERT_TRUE(server.Start());
  std::string id = OpenPedido(server.port(), produto, "u1");
  ASSERT_TRUE(Patch(server.port(), produto, id, R"({"finalizar":true})"));
  PgTestConnection pg(db.url());
  // The signal must wait until an attempt is recorded, or the shutdown could come before there is
  // anything to abandon.
  ASSERT_TRUE(WaitTrue(pg, "SELECT tentativas = 1 FROM webhooks.eventos", 10s));

  server.process().Signal(SIGTERM);
  auto status = server.process().Wait(15s);  // bounded by the 10-second shutdown
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // Left pending, the event can be picked up by the next process.
  EXPECT_EQ(pg.Value("SELECT estado FROM webhooks.eventos"), "pendente");

  // The second process uses the same database, and the receiver has used up its one slow reply.
  // The abandoned attempt still counts, so delivery comes at tentativas = 2.
  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(
      WaitTrue(pg, "SELECT estado = 'entregue' AND tentativas = 2 FROM webhooks.eventos", 60s));
}

TEST(WebhookDelivery, HttpsTrustsTheConfiguredCaAndRefusesAnotherName) {
  test_support::TestCa ca({"DNS:localhost"});
  ASSERT_TRUE(ca.ok());
  ScratchDatabase db("wh_tls");
  ReceiverOptions options;
  options.cert = ca.cert_file();
  options.key = ca.key_file();
  Receiver receiver(options);
  ASSERT_TRUE(receiver.Start());
  std::string certo = UniqueName("wht");
  std::string errado = UniqueName("whn");
  // The certificate names localhost only: 127.0.0.1 is the same receiver under a name it lacks.
  WebhookServer server(db.url(),
                       "[" + EndpointJson(receiver.Url("localhost"), certo) + "," +
                           EndpointJson(receiver.Url("127.0.0.1"), errado) + "]",
                       {{"NPS_WEBHOOKS_CA_FILE", ca.ca_file()}});
  ASSERT_TRUE(server.Start());
  std::string bom = OpenPedido(server.port(), certo, "u1");
  ASSERT_TRUE(Patch(server.port(), certo, bom, R"({"nota":10,"finalizar":true})"));
  std::string ruim = OpenPedido(server.port(), errado, "u1");
  ASSERT_TRUE(Patch(server.port(), errado, ruim, R"({"nota":10,"finalizar":true})"));

  // Only one delivery is awaited, because the other endpoint must fail its handshake.
  ASSERT_TRUE(receiver.WaitDelivered(1, 30s));
  PgTestConnection pg(db.url());
  // At least two attempts show that a failed handshake is retried like other errors and does not
  // end the event.
  EXPECT_TRUE(WaitTrue(pg,
                       "SELECT estado = 'pendente' AND tentativas >= 2 AND ultimo_erro LIKE "
                       "'tls handshake:%' FROM webhooks.eventos WHERE produto = '" +
                           errado + "'",
                       30s))
      << pg.Value("SELECT coalesce(ultimo_erro, '') FROM webhooks.eventos WHERE produto = '" +
                  errado + "'")
             .value_or("");
  for (const auto& m : receiver.Messages()) {
    EXPECT_EQ(m.DataText("id"), bom);  // the refused name never got as far as a request
    EXPECT_TRUE(m.valid) << m.error;
  }
}

TEST(WebhookDelivery, ABadEndpointFileStopsTheStartNamingTheFault) {
  const std::string secret = kSecret;
  struct Case {
    std::string name, file, expected;
  };
  // Each file has a single fault, so the expected text can only come from the check named by the
  // case.
  const Case cases[] = {
      {"unknown member",
       R"([{"url": "https://h/", "segredo": ")" + secret +
           R"(", "eventos": ["resposta.finalizada"], "products": ["x"]}])",
       R"(unknown member "products")"},
      {"not http",
       R"([{"url": "ftp://h/", "segredo": ")" + secret +
           R"(", "eventos": ["resposta.finalizada"]}])",
       R"("url": scheme "ftp" is not http or https)"},
      {"secret form",
       R"([{"url": "https://h/", "segredo": "MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw", "eventos": ["resposta.finalizada"]}])",
       R"("segredo": not in the whsec_<base64> form)"},
      {"unknown event",
       R"([{"url": "https://h/", "segredo": ")" + secret +
           R"(", "eventos": ["resposta.apagada"]}])",
       R"(unknown event "resposta.apagada")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebhookServer server(test_support::TestDatabaseUrl(), c.file);
    // Launched without waiting for it to serve, since the process is expected to exit by itself.
    server.Launch();
    auto status = server.process().Wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 2);
    std::string err = server.process().Stderr();
    EXPECT_NE(err.find("invalid NPS_WEBHOOKS: "), std::string::npos) << err;
    EXPECT_NE(err.find(c.expected), std::string::npos) << err;
    // This matters most for the "secret form" case, where the faulty value is itself a secret: the
    // message must describe the fault without quoting it.
    EXPECT_EQ(err.find("MfKQ9r8GKYqrTwjUPD8"), std::string::npos) << err;
  }
}

TEST(WebhookDelivery, WithoutAnEndpointFileNothingIsWritten) {
  ScratchDatabase db("wh_off");
  WebhookServer server(db.url(), "", {{"NPS_WEBHOOKS", ""}});
  ASSERT_TRUE(server.Start());
  std::string produto = UniqueName("who");
  std::string id = OpenPedido(server.port(), produto, "u1");
  ASSERT_TRUE(Patch(server.port(), produto, id, R"({"nota":2,"finalizar":true})"));
  PgTestConnection pg(db.url());
  // to_regnamespace gives NULL for an absent schema instead of an error, so this shows that not
  // even the schema was created, although an answer was finished.
  EXPECT_EQ(pg.Value("SELECT to_regnamespace('webhooks') IS NULL"), "t");
}

}  // namespace
}  // namespace webhook_tests
