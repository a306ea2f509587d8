// SIGTERM while the real server process is busy: requests in flight complete with their whole
// reply, new connections are refused, and the process ends in time with "bye" and status 0.

#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <set>
#include <thread>

#include "tests/support/http_client.h"
#include "tests/support/load_loop.h"
#include "tests/support/long_tests.h"
#include "tests/support/pg.h"
#include "tests/support/server_process.h"
#include "tests/support/survey_load.h"

namespace {

using namespace std::chrono_literals;
using test_support::LoadLoop;
using test_support::LoadOutcome;
using Clock = std::chrono::steady_clock;

template <typename Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds timeout = 20s) {
  for (auto end = Clock::now() + timeout; Clock::now() < end;) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ReliabilityShutdown, SigtermUnderLoadFinishesRequestsInFlightAndRefusesNewOnes) {
  constexpr int kHeld = 5;
  std::string app = test_support::UniqueName("nps_rel_term");
  std::string url = test_support::TestDatabaseUrl() + "&application_name=" + app;
  uint16_t port = test_support::FreePort();
  auto server = test_support::StartServerProcess(NPS_SERVER_BINARY, port, url);
  ASSERT_TRUE(server);

  // Requests held in the database: each for a product whose table a session of the test locks.
  std::vector<std::string> held_produtos;
  std::string tables;
  for (int i = 0; i < kHeld; ++i) {
    held_produtos.push_back(test_support::UniqueName("rel_term_held"));
    auto created = test_support::Fetch(
        port, "GET", "/nps/" + held_produtos.back() + "/00000000-0000-0000-0000-000000000000/form");
    ASSERT_TRUE(created && created->status == 404);
    tables += (i ? ", nps_" : "nps_") + held_produtos.back();
  }
  test_support::PgTestConnection holder, observer;
  holder.Query("BEGIN");
  holder.Query("LOCK TABLE " + tables + " IN ACCESS EXCLUSIVE MODE");

  std::string produto = test_support::UniqueName("rel_term");
  LoadLoop load({.ports = {port},
                 .threads = 6,
                 .max_requests = 20000,
                 .max_duration = 60s,
                 .request = [produto](int thread, int seq) {
                   return test_support::PedidoRequest(
                       produto, "u" + std::to_string(thread) + "_" + std::to_string(seq));
                 }});
  ASSERT_TRUE(
      load.WaitUntil([](const auto& o) { return test_support::GrantsSince(o, {}) >= 100; }, 30s));

  std::vector<std::unique_ptr<test_support::HttpConnection>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<test_support::HttpConnection>(port));
    ASSERT_TRUE(held.back()->Send(test_support::PedidoRequest(held_produtos[i], "held")));
  }
  ASSERT_TRUE(WaitFor([&] {
    return observer.Value(
               "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 AND "
               "wait_event_type = 'Lock'",
               {app}) == std::to_string(kHeld);
  })) << "the held requests did not reach the lock";

  server->Signal(SIGTERM);
  // The listener closes at once: a new connection is refused.
  EXPECT_TRUE(WaitFor([&] { return !test_support::HttpConnection(port).connected(); }, 5s))
      << "still accepting connections after SIGTERM";
  EXPECT_TRUE(test_support::StillRunning(*server)) << "ended with requests in flight";
  holder.Query("ROLLBACK");

  for (int i = 0; i < kHeld; ++i) {
    SCOPED_TRACE("held request " + std::to_string(i));
    auto reply = held[i]->Read(false, 20s);
    ASSERT_TRUE(reply) << "cut off by the shutdown";
    LoadOutcome outcome;
    outcome.kind = LoadOutcome::Kind::kReply;
    outcome.status = reply->status;
    outcome.body = reply->body;
    EXPECT_EQ(test_support::ReplyKind(outcome), "granted");
    // The server closes the connection after this reply instead of waiting for another.
    EXPECT_TRUE(held[i]->ClosedByPeer(10s));
  }

  EXPECT_EQ(server->Wait(15s), 0) << server->Stderr();
  load.Stop();
  std::string out = server->Stderr();
  EXPECT_NE(out.find(" bye\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("shutdown:"), std::string::npos) << out;

  auto outcomes = load.Outcomes();
  auto tally = test_support::Tally(outcomes);
  std::cout << "[reliability] SIGTERM under load: " << outcomes.size()
            << " requests: " << test_support::FormatTally(tally) << "\n";
  // A request sent on a kept-alive connection just as the server closes it sees the connection
  // end without a reply, and one sent after the listener closed is refused; neither may be a
  // reply cut short.
  EXPECT_TRUE(test_support::Unexpected(tally, {"granted", "no reply", "connect failed"}).empty())
      << test_support::FormatTally(tally);
}

// The first signal's shutdown can be over before the signal handler has finished; a burst of
// signals at that moment must neither crash the process nor change its status.
TEST(ReliabilityShutdown, SignalBurstsDuringAQuickShutdown) {
  const int kRounds = test_support::Scaled(16, 200);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    uint16_t port = test_support::FreePort();
    auto server =
        test_support::StartServerProcess(NPS_SERVER_BINARY, port, test_support::TestDatabaseUrl());
    ASSERT_TRUE(server);
    int signal = round % 2 ? SIGINT : SIGTERM;
    for (int i = 0; i < 20; ++i) server->Signal(signal);
    EXPECT_EQ(server->Wait(20s), 0) << server->Stderr();
    EXPECT_NE(server->Stderr().find(" bye\n"), std::string::npos) << server->Stderr();
  }
}

}  // namespace
