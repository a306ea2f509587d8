// The results dashboard when its database goes away after the reader signed in: every page says
// the data cannot be read now (503, the dashboard's own page or JSON error), never a 500, and no
// reply carries what the server knows of the failure (addresses, the driver's words).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/product_table.h"
#include "internal/db/schema.h"
#include "internal/painel/keys.h"
#include "internal/painel/keys_file.h"
#include "tests/support/http_client.h"
#include "tests/support/pg.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace {

using test_support::Fetch;
using test_support::HttpResponse;
using test_support::PgCluster;
using namespace std::chrono_literals;

// The order of steps carries the test: both keys sign in and one page is read while the database
// runs, the database is then stopped and each route read again, and last it is started once more.
// One server process lives through all of it, so the cookies taken at the start serve to the end.
TEST(PainelUnavailable, AStoppedDatabaseGetsThe503PageAndNothingLeaks) {
  char dir[] = "/tmp/nps-painel-off-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string keys_path = std::string(dir) + "/chaves";
  // The file receives only the SHA-256 of each key, while the plain text is kept for the sign-in
  // form. The second key names two products, but a table is made below only for "fora", so its
  // list also covers a product without a table.
  const std::string key = *painel::NewKey(), scoped_key = *painel::NewKey();
  ASSERT_TRUE(painel::AddKeyToFile(keys_path, {painel::Sha256(key), "leitora", true, {}}));
  ASSERT_TRUE(painel::AddKeyToFile(
      keys_path, {painel::Sha256(scoped_key), "so-fora", false, {"fora", "sem_tabela"}}));

  auto cluster = PgCluster::Create();
  ASSERT_TRUE(cluster);
  ASSERT_TRUE(cluster->Start());
  {
    // The block ends this connection object before the server starts, so the test holds no session
    // of its own when the cluster is stopped later.
    test_support::PgTestConnection db(cluster->Url());
    ASSERT_TRUE(db.ok());
    ASSERT_EQ(db.TryExec("CREATE EXTENSION IF NOT EXISTS pgcrypto"), "");
    ASSERT_EQ(db.TryExec(db::NPSTableScript(*db::ProductTable::FromProduto("fora"))), "");
  }
  const uint16_t port = test_support::FreePort();
  test_support::ServerSettings settings;
  settings.env["PAINEL_CHAVES"] = keys_path;
  auto server = test_support::StartServerProcess(NPS_SERVER_BINARY, port, cluster->Url(), settings);
  ASSERT_TRUE(server);

  // Returns only the name=value part of Set-Cookie, cutting at the first ';' because the
  // attributes after it do not belong in a Cookie header. Without a ';' the find gives npos and
  // the whole text is kept.
  auto sign_in = [&](const std::string& with) {
    auto r =
        Fetch(port, "POST", "/painel/entrar",
              {{"Content-Type", "application/x-www-form-urlencoded"}, {"Origin", "http://test"}},
              "chave=" + with);
    EXPECT_TRUE(r && r->status == 303) << (r ? r->body : "no reply");
    std::string cookie = r ? r->Header("Set-Cookie").value_or("") : "";
    return cookie.substr(0, cookie.find(';'));
  };
  const std::string cookie = sign_in(key), scoped_cookie = sign_in(scoped_key);
  // An empty `with` means the first key's cookie. A missing reply fails the test but still returns
  // a default response, so the loops below can go on to their next target.
  auto get = [&](const std::string& target, const std::string& with = "") {
    auto r = Fetch(port, "GET", target, {{"Cookie", with.empty() ? cookie : with}});
    EXPECT_TRUE(r) << target;
    return r.value_or(HttpResponse{});
  };
  ASSERT_EQ(get("/painel/fora").status, 200) << "the page is read while the database is up";
  ASSERT_NE(get("/painel", scoped_cookie).body.find("/painel/fora"), std::string::npos);

  // PostgreSQL's fast shutdown disconnects its clients instead of waiting for them to leave, so
  // connections held by the server do not delay the stop.
  ASSERT_TRUE(cluster->Stop(PgCluster::StopMode::kFast));
  struct Case {
    std::string target;
    bool page;  // the dashboard's HTML page, else its JSON error
  };
  const std::vector<Case> cases = {
      {"/painel", true},
      {"/painel/fora", true},
      {"/painel/fora?periodo=tudo", true},
      {"/painel/fora/respostas", true},
      {"/painel/fora/resumo.json", false},
      {"/painel/fora/respostas.json", false},
      {"/painel/fora/respostas.csv", false},
  };
  const std::string port_text = std::to_string(cluster->port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse r = get(c.target);
    EXPECT_EQ(r.status, 503) << r.body;
    const std::string type = r.Header("Content-Type").value_or("");
    if (c.page) {
      EXPECT_EQ(type, "text/html; charset=utf-8");
      EXPECT_NE(r.body.find("Dados indisponíveis"), std::string::npos) << r.body;
      // The label stored with the key still appears, which shows that the session is recognised
      // while the database is down.
      EXPECT_NE(r.body.find("leitora"), std::string::npos) << "still the reader's page";
    } else {
      EXPECT_EQ(type, "application/json");
      EXPECT_NE(r.body.find("\"indisponivel\""), std::string::npos) << r.body;
    }
    for (const std::string& secret : {port_text, std::string("127.0.0.1"), std::string("postgres"),
                                      std::string("connect"), std::string("refused")}) {
      EXPECT_EQ(r.body.find(secret), std::string::npos) << "leaks " << secret << ": " << r.body;
    }
  }
  // A key for named products looks each one up: a failed look-up is no "no products yet".
  EXPECT_EQ(get("/painel", scoped_cookie).status, 503);
  EXPECT_TRUE(test_support::StillRunning(*server)) << server->Stderr();

  // Back with the database: the same pages read again, without a restart.
  ASSERT_TRUE(cluster->Start());
  bool back = false;
  // The first try comes at once and later ones 100 ms apart, for at most 30 seconds. Any status
  // other than 200 only means another try.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !back && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    back = get("/painel/fora").status == 200;
  }
  EXPECT_TRUE(back) << server->Stderr();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(20s), 0) << server->Stderr();
  std::filesystem::remove_all(dir);
}

}  // namespace
