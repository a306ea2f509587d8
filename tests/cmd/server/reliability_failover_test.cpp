// Deployment shapes under load, with the real server process: a primary with a streaming standby
// that is promoted when the primary stops (the same process must carry on against the new
// primary, without a restart), and two service instances over one database sharing one load.

#include <gtest/gtest.h>
#include <signal.h>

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

const std::set<std::string> kOpenRequestReplies = {"granted", "erro", "produto_invalido"};

std::function<std::string(int, int)> NewUserPerRequest(const std::string& produto) {
  return [produto](int thread, int seq) {
    return test_support::PedidoRequest(produto,
                                       "u" + std::to_string(thread) + "_" + std::to_string(seq));
  };
}

std::set<std::string> StoredIds(const std::string& url, const std::string& produto) {
  test_support::PgTestConnection pg(url);
  std::set<std::string> ids;
  for (const auto& row : pg.Query("SELECT id::text FROM nps_" + produto)) ids.insert(*row[0]);
  return ids;
}

bool WaitForStreaming(const PgCluster& primary) {
  test_support::PgTestConnection pg(primary.Url());
  for (auto end = Clock::now() + 60s; Clock::now() < end;) {
    if (pg.Value("SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming'") == "1") {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(ReliabilityFailover, StandbyPromotedUnderLoadIsServedWithoutRestart) {
  auto primary = PgCluster::Create();
  ASSERT_TRUE(primary);
  ASSERT_TRUE(primary->Start());
  auto standby = PgCluster::StandbyOf(*primary);
  ASSERT_TRUE(standby);
  ASSERT_TRUE(standby->Start());
  ASSERT_TRUE(WaitForStreaming(*primary)) << standby->Log();

  // Both hosts, in order; only a server that accepts writes is taken.
  std::string url = "postgres://postgres@" + primary->HostPort() + "," + standby->HostPort() +
                    "/postgres?sslmode=disable&target_session_attrs=read-write";
  uint16_t port = test_support::FreePort();
  auto server = test_support::StartServerProcess(NPS_SERVER_BINARY, port, url);
  ASSERT_TRUE(server);
  pid_t pid = server->pid();

  std::string produto = test_support::UniqueName("rel_failover");
  LoadLoop load({.ports = {port},
                 .threads = 8,
                 .max_requests = 20000,
                 .max_duration = 120s,
                 .pause = 2ms,
                 .request = NewUserPerRequest(produto)});
  ASSERT_TRUE(
      load.WaitUntil([](const auto& o) { return test_support::GrantsSince(o, {}) >= 100; }, 60s))
      << server->Stderr();

  // A fast stop sends the standby all the WAL before the primary goes: nothing granted is lost.
  ASSERT_TRUE(primary->Stop(PgCluster::StopMode::kFast));
  auto down = Clock::now();
  ASSERT_TRUE(load.WaitUntil(
      [down](const auto& outcomes) {
        int n = 0;
        for (const auto& o : outcomes) n += o.sent >= down;
        return n >= 100;
      },
      60s));
  auto promoting = Clock::now();
  ASSERT_TRUE(standby->Promote()) << standby->Log();
  EXPECT_TRUE(load.WaitUntil(
      [promoting](const auto& o) { return test_support::GrantsSince(o, promoting) >= 100; }, 60s))
      << "not served from the new primary: "
      << test_support::FormatTally(test_support::Tally(load.Outcomes()));
  load.Stop();

  auto outcomes = load.Outcomes();
  auto tally = test_support::Tally(outcomes);
  std::cout << "[reliability] failover: " << outcomes.size()
            << " requests: " << test_support::FormatTally(tally) << "\n";
  EXPECT_TRUE(test_support::Unexpected(tally, kOpenRequestReplies).empty())
      << test_support::FormatTally(tally);
  for (const auto& o : outcomes) {
    if (o.sent >= down && o.done < promoting) {
      EXPECT_FALSE(test_support::GrantedId(o)) << "granted with no writable server";
    }
  }
  auto stored = StoredIds(standby->Url(), produto);
  int granted = 0;
  for (const auto& o : outcomes) {
    if (auto id = test_support::GrantedId(o)) {
      ++granted;
      EXPECT_TRUE(stored.contains(*id)) << "granted id " << *id << " is not on the new primary";
    }
  }
  std::cout << "[reliability] failover: " << granted << " grants, " << stored.size()
            << " rows on the new primary\n";
  ASSERT_TRUE(test_support::StillRunning(*server)) << server->Stderr();
  EXPECT_EQ(server->pid(), pid);
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(20s), 0) << server->Stderr();
}

TEST(ReliabilityFailover, TwoInstancesOverOneDatabaseShareOneLoad) {
  const int kRequests = test_support::Scaled(800, 20000);
  std::vector<uint16_t> ports = {test_support::FreePort(), test_support::FreePort()};
  std::vector<std::unique_ptr<test_support::ChildProcess>> servers;
  for (uint16_t port : ports) {
    servers.push_back(
        test_support::StartServerProcess(NPS_SERVER_BINARY, port, test_support::TestDatabaseUrl()));
    ASSERT_TRUE(servers.back());
  }
  std::string produto = test_support::UniqueName("rel_two");
  LoadLoop load({.ports = ports,
                 .threads = 8,
                 .max_requests = kRequests,
                 .max_duration = 300s,
                 .request = NewUserPerRequest(produto)});
  EXPECT_TRUE(load.WaitUntil(
      [&](const auto& o) { return o.size() >= static_cast<size_t>(kRequests); }, 300s));
  load.Stop();

  auto outcomes = load.Outcomes();
  std::cout << "[reliability] two instances: " << outcomes.size()
            << " requests: " << test_support::FormatTally(test_support::Tally(outcomes)) << "\n";
  ASSERT_EQ(outcomes.size(), static_cast<size_t>(kRequests));
  std::vector<int> granted_by(ports.size(), 0);
  std::set<std::string> ids;
  for (const auto& o : outcomes) {
    auto id = test_support::GrantedId(o);
    EXPECT_TRUE(id) << test_support::ReplyKind(o);
    if (!id) continue;
    ids.insert(*id);
    ++granted_by[static_cast<size_t>(o.thread) % ports.size()];
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kRequests)) << "an id was granted twice";
  EXPECT_EQ(StoredIds(test_support::TestDatabaseUrl(), produto), ids);
  for (size_t i = 0; i < ports.size(); ++i) {
    EXPECT_GT(granted_by[i], 0) << "instance " << i << " served nothing";
    servers[i]->Signal(SIGTERM);
    EXPECT_EQ(servers[i]->Wait(20s), 0) << servers[i]->Stderr();
  }
}

// The primary hangs instead of going away (a frozen host: connections are accepted by the
// kernel and then never answered) and the standby is promoted. With a connect time-out in the
// string, the service moves on to the next host and serves from the new primary, without a
// restart, while the old primary still hangs.
TEST(ReliabilityFailover, HungPrimaryIsPassedOverAfterTheConnectTimeout) {
  auto primary = PgCluster::Create();
  ASSERT_TRUE(primary);
  ASSERT_TRUE(primary->Start());
  auto standby = PgCluster::StandbyOf(*primary);
  ASSERT_TRUE(standby);
  ASSERT_TRUE(standby->Start());
  ASSERT_TRUE(WaitForStreaming(*primary)) << standby->Log();

  std::string url = "postgres://postgres@" + primary->HostPort() + "," + standby->HostPort() +
                    "/postgres?sslmode=disable&target_session_attrs=read-write&connect_timeout=2";
  uint16_t port = test_support::FreePort();
  auto server = test_support::StartServerProcess(NPS_SERVER_BINARY, port, url);
  ASSERT_TRUE(server);

  std::string produto = test_support::UniqueName("rel_hung");
  // Few clients, so few pooled connections: each idle connection to the hung host is found out
  // only by a ping that the request deadline ends, and the requests for one product share one
  // run of the table script, so every such connection costs the product one 15-second wave.
  LoadLoop load({.ports = {port},
                 .threads = 2,
                 .max_requests = 20000,
                 .max_duration = 300s,
                 .pause = 2ms,
                 .request = NewUserPerRequest(produto)});
  ASSERT_TRUE(
      load.WaitUntil([](const auto& o) { return test_support::GrantsSince(o, {}) >= 100; }, 60s))
      << server->Stderr();
  ASSERT_TRUE(primary->Freeze());
  auto promoting = Clock::now();
  ASSERT_TRUE(standby->Promote()) << standby->Log();
  bool recovered = load.WaitUntil(
      [promoting](const auto& o) { return test_support::GrantsSince(o, promoting) >= 100; }, 200s);
  load.Stop();
  primary->Thaw();
  auto outcomes = load.Outcomes();
  auto tally = test_support::Tally(outcomes);
  std::cout << "[reliability] hung primary: " << outcomes.size()
            << " requests: " << test_support::FormatTally(tally) << "\n";
  std::string timeline;
  for (const auto& o : outcomes) {
    if (o.sent < promoting) continue;
    auto ms = [&](Clock::time_point t) {
      return std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(t - promoting).count());
    };
    timeline += ms(o.sent) + "-" + ms(o.done) + " " + test_support::ReplyKind(o) + "\n";
  }
  EXPECT_TRUE(recovered) << "not served from the new primary while the old one hangs:\n"
                         << timeline;
  EXPECT_TRUE(test_support::Unexpected(tally, kOpenRequestReplies).empty())
      << test_support::FormatTally(tally);
  ASSERT_TRUE(test_support::StillRunning(*server)) << server->Stderr();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(20s), 0) << server->Stderr();
}

}  // namespace
