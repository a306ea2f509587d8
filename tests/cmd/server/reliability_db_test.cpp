// The real server process under a steady load of open requests while its database fails: the
// server stopped and started again, backends killed, statements stuck behind a lock, the pool
// exhausted. Every reply must be one a client is promised (a grant, or the failure replies of the
// open-request endpoint), never a hang past the request deadline or a crash; the pool must
// recover by itself; and every id the service granted must be in the database afterwards.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <iostream>
#include <set>
#include <thread>

#include "tests/support/http_client.h"
#include "tests/support/load_loop.h"
#include "tests/support/long_tests.h"
#include "tests/support/pg.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/server_process.h"
#include "tests/support/survey_load.h"

namespace {

using namespace std::chrono_literals;
using test_support::LoadLoop;
using test_support::LoadOutcome;
using test_support::PgCluster;
using Clock = std::chrono::steady_clock;

// What an open request may get while the database fails: a grant, or the endpoint's failure
// replies (the table step fails first with produto_invalido; a later step with erro).
const std::set<std::string> kOpenRequestReplies = {"granted", "erro", "produto_invalido"};

// The load of these tests: each request a new user of `produto`, so every success is a grant.
test_support::LoadOptions PedidoLoad(uint16_t port, const std::string& produto, int threads = 8) {
  return {.ports = {port},
          .threads = threads,
          .max_requests = 20000,
          .max_duration = 120s,
          .pause = 2ms,
          .request = [produto](int thread, int seq) {
            return test_support::PedidoRequest(
                produto, "u" + std::to_string(thread) + "_" + std::to_string(seq));
          }};
}

auto GrantsAtLeast(int n, Clock::time_point since = {}) {
  return [n, since](const std::vector<LoadOutcome>& outcomes) {
    return test_support::GrantsSince(outcomes, since) >= n;
  };
}

auto SentSinceAtLeast(int n, Clock::time_point since) {
  return [n, since](const std::vector<LoadOutcome>& outcomes) {
    int count = 0;
    for (const auto& o : outcomes) count += o.sent >= since;
    return count >= n;
  };
}

// Fails the test for every granted id that is not a row of the product's table.
void ExpectEveryGrantStored(const std::vector<LoadOutcome>& outcomes, const std::string& url,
                            const std::string& produto) {
  test_support::PgTestConnection pg(url);
  ASSERT_TRUE(pg.ok());
  std::set<std::string> stored;
  for (const auto& row : pg.Query("SELECT id::text FROM nps_" + produto)) stored.insert(*row[0]);
  int granted = 0, missing = 0;
  for (const auto& o : outcomes) {
    auto id = test_support::GrantedId(o);
    if (!id) continue;
    ++granted;
    if (!stored.contains(*id)) {
      ++missing;
      ADD_FAILURE() << "granted id " << *id << " is not in nps_" << produto;
    }
  }
  // Rows may outnumber grants: an insert whose reply failed may still have committed.
  EXPECT_GE(static_cast<int>(stored.size()), granted);
  std::cout << "[reliability] " << granted << " grants, " << stored.size() << " rows, " << missing
            << " missing\n";
}

void Report(const std::string& what, const std::vector<LoadOutcome>& outcomes) {
  std::cout << "[reliability] " << what << ": " << outcomes.size()
            << " requests: " << test_support::FormatTally(test_support::Tally(outcomes)) << "\n";
}

// The test database with an application name of the test's own, so the test can find (and
// kill) exactly the service's backends on the shared cluster.
std::string TaggedTestDatabaseUrl(const std::string& application_name) {
  std::string url = test_support::TestDatabaseUrl();
  return url + (url.find('?') == std::string::npos ? "?" : "&") +
         "application_name=" + application_name;
}

TEST(ReliabilityDb, DatabaseStoppedAndStartedUnderLoad) {
  struct Case {
    const char* name;
    PgCluster::StopMode mode;
  } cases[] = {
      // Fast: the server ends every session with a FATAL error before it goes.
      {"fast shutdown", PgCluster::StopMode::kFast},
      // Immediate: sessions just vanish, as when the database host crashes.
      {"immediate shutdown", PgCluster::StopMode::kImmediate},
  };
  auto cluster = PgCluster::Create();
  ASSERT_TRUE(cluster);
  ASSERT_TRUE(cluster->Start());
  uint16_t port = test_support::FreePort();
  auto server = test_support::StartServerProcess(NPS_SERVER_BINARY, port, cluster->Url());
  ASSERT_TRUE(server);

  // The long run repeats every kind of outage on the same server process.
  std::vector<Case> runs;
  for (int cycle = test_support::Scaled(1, 10); cycle > 0; --cycle) {
    runs.insert(runs.end(), std::begin(cases), std::end(cases));
  }
  for (const auto& c : runs) {
    SCOPED_TRACE(c.name);
    std::string produto = test_support::UniqueName("rel_outage");
    LoadLoop load(PedidoLoad(port, produto));
    ASSERT_TRUE(load.WaitUntil(GrantsAtLeast(100), 60s)) << server->Stderr();

    ASSERT_TRUE(cluster->Stop(c.mode));
    // Requests may still be granted while the server shuts down; from here on it is gone. The
    // outage lasts until a good number of requests sent after this point have been answered.
    auto stopped = Clock::now();
    ASSERT_TRUE(load.WaitUntil(SentSinceAtLeast(200, stopped), 60s))
        << test_support::FormatTally(test_support::Tally(load.Outcomes()));
    auto restarted = Clock::now();
    ASSERT_TRUE(cluster->Start());
    EXPECT_TRUE(load.WaitUntil(GrantsAtLeast(100, restarted), 60s))
        << "the pool did not recover: "
        << test_support::FormatTally(test_support::Tally(load.Outcomes()));
    load.Stop();

    auto outcomes = load.Outcomes();
    Report(std::string("outage, ") + c.name, outcomes);
    auto tally = test_support::Tally(outcomes);
    EXPECT_TRUE(test_support::Unexpected(tally, kOpenRequestReplies).empty())
        << test_support::FormatTally(tally);
    int refused_in_outage = 0;
    for (const auto& o : outcomes) {
      if (o.sent < stopped || o.done >= restarted) continue;
      EXPECT_FALSE(test_support::GrantedId(o)) << "granted while the database was down";
      ++refused_in_outage;
    }
    EXPECT_GT(refused_in_outage, 0);
    ExpectEveryGrantStored(outcomes, cluster->Url(), produto);
    ASSERT_TRUE(test_support::StillRunning(*server)) << server->Stderr();
  }

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(20s), 0) << server->Stderr();
}

TEST(ReliabilityDb, BackendsTerminatedUnderLoad) {
  std::string app = test_support::UniqueName("nps_rel_kill");
  std::string produto = test_support::UniqueName("rel_kill");
  uint16_t port = test_support::FreePort();
  auto server =
      test_support::StartServerProcess(NPS_SERVER_BINARY, port, TaggedTestDatabaseUrl(app));
  ASSERT_TRUE(server);
  test_support::PgTestConnection pg;
  ASSERT_TRUE(pg.ok());

  LoadLoop load(PedidoLoad(port, produto));
  int killed = 0;
  const int kRounds = test_support::Scaled(5, 100);
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(load.WaitUntil(GrantsAtLeast(60 * (round + 1)), 60s))
        << test_support::FormatTally(test_support::Tally(load.Outcomes()));
    killed += std::stoi(pg.Value("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                                 "WHERE application_name = $1",
                                 {app})
                            .value_or("0"));
  }
  auto last_kill = Clock::now();
  EXPECT_TRUE(load.WaitUntil(GrantsAtLeast(100, last_kill), 60s))
      << "the pool did not recover: "
      << test_support::FormatTally(test_support::Tally(load.Outcomes()));
  load.Stop();

  EXPECT_GT(killed, 0) << "no backend of the service was found to kill";
  auto outcomes = load.Outcomes();
  Report("backends terminated (" + std::to_string(killed) + " in " + std::to_string(kRounds) +
             " rounds)",
         outcomes);
  auto tally = test_support::Tally(outcomes);
  EXPECT_TRUE(test_support::Unexpected(tally, kOpenRequestReplies).empty())
      << test_support::FormatTally(tally);
  ExpectEveryGrantStored(outcomes, test_support::TestDatabaseUrl(), produto);
  ASSERT_TRUE(test_support::StillRunning(*server)) << server->Stderr();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(20s), 0) << server->Stderr();
}

// Twelve requests, each for a product whose table another session holds locked: the first ten
// take the ten pool connections and wait at the server, the last two wait for a connection. All
// twelve are cut by the real 15-second request deadline, in the order they came, with the reply
// of the table step; the statements waiting at the server are cancelled there; and once the lock
// is gone the same process serves again.
TEST(ReliabilityDb, StatementsStuckBehindALockAreCutByTheDeadlineInOrder) {
  constexpr int kPoolSize = 10;
  constexpr int kRequests = kPoolSize + 2;
  std::string app = test_support::UniqueName("nps_rel_lock");
  uint16_t port = test_support::FreePort();
  auto server =
      test_support::StartServerProcess(NPS_SERVER_BINARY, port, TaggedTestDatabaseUrl(app));
  ASSERT_TRUE(server);

  std::vector<std::string> produtos;
  std::string tables;
  for (int i = 0; i < kRequests; ++i) {
    produtos.push_back(test_support::UniqueName("rel_lock"));
    test_support::HttpConnection create(port);
    ASSERT_TRUE(create.Send(test_support::PedidoRequest(produtos.back(), "first")));
    auto created = create.Read();
    ASSERT_TRUE(created && created->status == 200) << (created ? created->body : "no reply");
    tables += (i ? ", nps_" : "nps_") + produtos.back();
  }

  test_support::PgTestConnection holder;
  test_support::PgTestConnection observer;
  holder.Query("BEGIN");
  holder.Query("LOCK TABLE " + tables + " IN ACCESS EXCLUSIVE MODE");
  auto waiting_at_server = [&] {
    return std::stoi(observer
                         .Value("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 "
                                "AND state = 'active' AND wait_event_type = 'Lock'",
                                {app})
                         .value_or("0"));
  };
  auto wait_for = [&](auto predicate) {
    for (auto end = Clock::now() + 20s; Clock::now() < end;) {
      if (predicate()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };

  std::vector<std::unique_ptr<test_support::HttpConnection>> conns;
  std::vector<std::optional<test_support::HttpResponse>> replies(kRequests);
  std::vector<int> finished_as(kRequests, -1);
  std::atomic<int> finished{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kRequests; ++i) {
    conns.push_back(std::make_unique<test_support::HttpConnection>(port));
    ASSERT_TRUE(conns.back()->Send(test_support::PedidoRequest(produtos[i], "late")));
    readers.emplace_back([&, i] {
      replies[i] = conns[i]->Read(false, 40s);
      finished_as[i] = finished++;
    });
    if (i < kPoolSize) {
      ASSERT_TRUE(wait_for([&] { return waiting_at_server() == i + 1; }))
          << "request " << i << " did not reach the lock";
    }
    // Spaced so that their deadlines, 15 s after each arrival, fall in a clear order.
    std::this_thread::sleep_for(150ms);
  }
  // The two beyond the pool never reach the server while the ten hold every connection.
  EXPECT_EQ(waiting_at_server(), kPoolSize);
  EXPECT_LE(
      std::stoi(
          observer.Value("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1", {app})
              .value_or("0")),
      kPoolSize);

  for (auto& r : readers) r.join();
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    ASSERT_TRUE(replies[i]) << "no reply within 40 s";
    EXPECT_EQ(replies[i]->status, 400);
    EXPECT_EQ(replies[i]->body, "{\"error\":\"produto_invalido\"}\n");
    EXPECT_EQ(finished_as[i], i) << "the deadlines did not end the requests in arrival order";
  }
  // The lock is still held: a statement still waiting for it would still be listed.
  EXPECT_TRUE(wait_for([&] { return waiting_at_server() == 0; }))
      << waiting_at_server() << " statements were not cancelled at the server";
  holder.Query("ROLLBACK");

  for (int i = 0; i < kRequests; ++i) {
    test_support::HttpConnection again(port);
    ASSERT_TRUE(again.Send(test_support::PedidoRequest(produtos[i], "after")));
    auto reply = again.Read();
    ASSERT_TRUE(reply);
    LoadOutcome outcome;
    outcome.kind = LoadOutcome::Kind::kReply;
    outcome.status = reply->status;
    outcome.body = reply->body;
    EXPECT_EQ(test_support::ReplyKind(outcome), "granted") << "after the lock, request " << i;
  }
  ASSERT_TRUE(test_support::StillRunning(*server)) << server->Stderr();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(20s), 0) << server->Stderr();
}

// A client that goes away while its statement waits at the server ends the request's context:
// the statement is cancelled there at once, long before the request deadline would cut it.
// (The server notices the end of a connection only once the request's body has been read; the
// answer endpoint makes sure of its table before it reads its body, so a client that leaves then
// is cut by the deadline instead. The two endpoints here have no body left unread by then.)
TEST(ReliabilityDb, ClientGoneMidStatementCancelsItAtTheServer) {
  std::string app = test_support::UniqueName("nps_rel_gone");
  uint16_t port = test_support::FreePort();
  auto server =
      test_support::StartServerProcess(NPS_SERVER_BINARY, port, TaggedTestDatabaseUrl(app));
  ASSERT_TRUE(server);
  std::string produto = test_support::UniqueName("rel_gone");
  const std::string kId = "00000000-0000-0000-0000-000000000000";
  auto created = test_support::Fetch(port, "GET", "/nps/" + produto + "/" + kId + "/form");
  ASSERT_TRUE(created && created->status == 404);

  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"open request", test_support::PedidoRequest(produto, "gone")},
      {"form page", test_support::BuildRequest("GET", "/nps/" + produto + "/" + kId + "/form")},
  };
  test_support::PgTestConnection holder, observer;
  auto waiting_at_server = [&] {
    return observer.Value(
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 AND "
        "state = 'active' AND wait_event_type = 'Lock'",
        {app});
  };
  auto wait_for = [&](const std::string& count) {
    for (auto end = Clock::now() + 10s; Clock::now() < end;) {
      if (waiting_at_server() == count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    holder.Query("BEGIN");
    holder.Query("LOCK TABLE nps_" + produto + " IN ACCESS EXCLUSIVE MODE");
    {
      test_support::HttpConnection client(port);
      ASSERT_TRUE(client.Send(c.request));
      ASSERT_TRUE(wait_for("1")) << "the request did not reach the lock";
    }  // the client goes away
    EXPECT_TRUE(wait_for("0")) << "the statement still waits at the server";
    holder.Query("ROLLBACK");
  }
  auto after = test_support::Fetch(port, "GET", "/nps/" + produto + "/" + kId + "/form");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 404);
  ASSERT_TRUE(test_support::StillRunning(*server)) << server->Stderr();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(20s), 0) << server->Stderr();
}

}  // namespace
