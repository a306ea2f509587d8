// Clients that stall against the real server process, most under a descriptor limit of 512:
// bodies that stop after one byte, headers that never end, headers that add up to gigabytes,
// clients that never read their replies or leave without a word. Each attack leaves a bystander
// served, the descriptors below the limit and the memory within its budget.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/support/http_client.h"
#include "tests/support/pg.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"
#include "tests/support/survey_load.h"

namespace {

using namespace std::chrono_literals;
using test_support::BuildRequest;
using test_support::ChildProcess;
using test_support::HttpConnection;
using Clock = std::chrono::steady_clock;

constexpr int kDescriptorLimit = 512;

// The real server under `prlimit --nofile=N:N` (the hard limit too, so it cannot raise it), with
// the suite's database and any extra variables; stopped with SIGTERM at the end.
class LimitedServer {
 public:
  explicit LimitedServer(std::map<std::string, std::string> extra_env = {},
                         int descriptors = kDescriptorLimit) {
    const char* url = std::getenv("NPS_TEST_DATABASE_URL");
    if (url == nullptr || *url == '\0') {
      ADD_FAILURE() << "NPS_TEST_DATABASE_URL is not set; run the tests through ./scripts/test";
      return;
    }
    port_ = test_support::FreePort();
    test_support::ProcessOptions options;
    options.args = {"/usr/bin/prlimit",
                    "--nofile=" + std::to_string(descriptors) + ":" + std::to_string(descriptors),
                    "--", NPS_SERVER_BINARY};
    if (const char* path = std::getenv("PATH")) options.env["PATH"] = path;
    options.env["TZ"] = "UTC";
    options.env["DATABASE_URL"] = url;
    options.env["ADDR"] = "127.0.0.1:" + std::to_string(port_);
    for (auto& [key, value] : extra_env) options.env[key] = value;
    process_ = std::make_unique<ChildProcess>(std::move(options));
    if (!test_support::WaitUntilServing(*process_, port_)) {
      ADD_FAILURE() << "the server did not come up: " << process_->Stderr();
      process_.reset();
    }
  }

  bool up() const { return process_ != nullptr; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  std::string Stderr() const { return process_->Stderr(); }

  // Stops the server; its exit status (nullopt when it did not exit within 30 s).
  std::optional<int> Stop() {
    process_->Signal(SIGTERM);
    return process_->Wait(30s);
  }

 private:
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

int OpenDescriptors(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

int64_t RssMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) / 1024;
  }
  return -1;
}

// The server side's sockets on `port` from /proc/net/tcp: how many are in CLOSE-WAIT, and the
// bytes waiting in their send queues.
struct ServerSockets {
  int close_wait = 0;
  uint64_t send_queue_bytes = 0;
};
ServerSockets ReadServerSockets(uint16_t port) {
  ServerSockets out;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local.size() < 5 || std::stoul(local.substr(local.size() - 4), nullptr, 16) != port) {
      continue;
    }
    if (state == "08") ++out.close_wait;
    out.send_queue_bytes += std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return out;
}

// One request on a fresh connection, timed: what a bystander sees during an attack.
struct Served {
  std::optional<test_support::HttpResponse> reply;
  std::chrono::milliseconds took;
  std::string failure;  // what went wrong, for the test's message
};
Served Bystander(uint16_t port, const std::string& request, std::chrono::milliseconds timeout) {
  auto start = Clock::now();
  HttpConnection conn(port);
  Served served;
  if (!conn.connected()) {
    served.failure = "could not connect";
  } else if (!conn.Send(request)) {
    served.failure = "could not send";
  } else if (served.reply = conn.Read(false, timeout); !served.reply) {
    served.failure = "no reply (" + std::to_string(conn.bytes_received()) + " bytes)";
  }
  served.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return served;
}

std::string PedidoBody(const std::string& produto, const std::string& usuario) {
  return R"({"produto_nome":")" + produto +
         R"(","inquilino_codigo":"t1","inquilino_nome":"Inquilino","usuario_codigo":")" + usuario +
         R"(","usuario_nome":"Usuario"})";
}

bool Granted(const std::optional<test_support::HttpResponse>& reply) {
  if (!reply) return false;
  test_support::LoadOutcome outcome;
  outcome.kind = test_support::LoadOutcome::Kind::kReply;
  outcome.status = reply->status;
  outcome.body = reply->body;
  return test_support::ReplyKind(outcome) == "granted";
}

// Opens `count` connections that each send `bytes` and then nothing; stops early when the server
// no longer accepts (the kernel's queue is full), which is part of the attack too.
std::vector<std::unique_ptr<HttpConnection>> OpenStalled(uint16_t port, int count,
                                                         const std::string& bytes) {
  std::vector<std::unique_ptr<HttpConnection>> stalled;
  for (int i = 0; i < count; ++i) {
    auto conn = std::make_unique<HttpConnection>(port);
    if (!conn->connected() || !conn->Send(bytes)) break;
    stalled.push_back(std::move(conn));
  }
  return stalled;
}

// Six hundred bodies that stop after their first byte, to a survey route and to /healthz, under
// a limit of 512 descriptors. They used to take every descriptor for good: nothing else was
// served, and shutdown waited its full 10 seconds. Now a body awaited for a second counts as
// stalled and is closed when room is needed, /healthz's unread body is drained for 2 seconds at
// most, and shutdown closes stalled bodies at once.
TEST(ReliabilityStalls, StalledBodiesDoNotPinTheServer) {
  LimitedServer server;
  ASSERT_TRUE(server.up());
  const std::string produto = test_support::UniqueName("rel_stall");
  const std::string kStalledPedido =
      "POST /api/nps/pedido HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n{";
  const std::string kStalledHealthz =
      "GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{";
  auto pedidos = OpenStalled(server.port(), 300, kStalledPedido);
  auto healthz = OpenStalled(server.port(), 300, kStalledHealthz);
  EXPECT_GT(pedidos.size() + healthz.size(), size_t{kDescriptorLimit}) << "the attack fell short";

  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("bystander " + std::to_string(i));
    Served health = Bystander(server.port(), BuildRequest("GET", "/healthz"), 10s);
    ASSERT_TRUE(health.reply && health.reply->status == 200)
        << "a bystander was not served: " << health.failure << "\n"
        << server.Stderr();
    Served grant = Bystander(
        server.port(),
        BuildRequest("POST", "/api/nps/pedido", {}, PedidoBody(produto, "u" + std::to_string(i))),
        10s);
    EXPECT_TRUE(Granted(grant.reply)) << "a bystander's grant was not served: " << grant.failure;
    slowest = std::max({slowest, health.took, grant.took});
    EXPECT_LT(OpenDescriptors(server.pid()), kDescriptorLimit);
  }
  std::cout << "[reliability] 600 stalled bodies: slowest bystander " << slowest.count() << " ms\n";
  // Every /healthz got its reply and, its body never coming, the end of its connection.
  for (size_t i = 0; i < healthz.size(); i += 37) {
    SCOPED_TRACE("stalled /healthz " + std::to_string(i));
    auto reply = healthz[i]->Read(false, 10s);
    if (reply) {
      EXPECT_EQ(reply->status, 200);  // a connection closed to make room has none
    }
    EXPECT_TRUE(healthz[i]->ClosedByPeer(10s)) << "the drain after the reply waits on";
  }
  const auto stop = Clock::now();
  EXPECT_EQ(server.Stop(), 0);
  std::cout << "[reliability] shutdown with stalled bodies took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stop).count()
            << " ms\n";
  EXPECT_EQ(server.Stderr().find("shutdown: context deadline exceeded"), std::string::npos)
      << "shutdown waited for the stalled bodies: " << server.Stderr();
}

// Six hundred connections that never finish their header, under a limit of 512 descriptors:
// those whose header has been coming for a second are closed to make room, oldest first, so a
// bystander waits about a second, not the 5-second header time-out (4.3-4.8 s before).
TEST(ReliabilityStalls, UnfinishedHeadersAreShedOldestFirst) {
  LimitedServer server;
  ASSERT_TRUE(server.up());
  auto stalled =
      OpenStalled(server.port(), 600, "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Unfinished: ");
  EXPECT_GT(stalled.size(), size_t{kDescriptorLimit}) << "the attack fell short";
  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("bystander " + std::to_string(i));
    // Under the header time-out: only shedding can have made room this early.
    Served health = Bystander(server.port(), BuildRequest("GET", "/healthz"), 4s);
    ASSERT_TRUE(health.reply && health.reply->status == 200)
        << "a bystander was not served: " << health.failure << "\n"
        << server.Stderr();
    slowest = std::max(slowest, health.took);
    EXPECT_LT(OpenDescriptors(server.pid()), kDescriptorLimit);
  }
  std::cout << "[reliability] 600 unfinished headers: slowest bystander " << slowest.count()
            << " ms\n";
  EXPECT_TRUE(stalled.front()->ClosedByPeer(10ms)) << "the oldest header was not closed first";
  EXPECT_EQ(server.Stop(), 0);
}

// Connections that each send a megabyte of header: past the header budget (16 MiB here) the
// connection that would pass it gets 431 and is closed, and a metric counts it, so the memory
// stays near the budget; ordinary headers are never refused for it. Before, 4 000 such
// connections took the server to 4 166 MiB.
TEST(ReliabilityStalls, HeaderBytesStayWithinTheBudget) {
  const uint16_t metrics_port = test_support::FreePort();
  // AddressSanitizer keeps freed memory aside for a while (256 MiB of it by default), which would
  // count here as memory the server holds.
  LimitedServer server({{"HEADER_BUDGET_MIB", "16"},
                        {"METRICS_ADDR", "127.0.0.1:" + std::to_string(metrics_port)},
                        {"ASAN_OPTIONS", "quarantine_size_mb=4"}},
                       4096);
  ASSERT_TRUE(server.up());
  const int kClients = 300;
  constexpr int64_t kMarginMiB = 64;
  const int64_t baseline = RssMiB(server.pid());
  const std::string head = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: ";
  const std::string unfinished = head + std::string((1 << 20) - head.size(), 'a');
  std::vector<std::unique_ptr<HttpConnection>> clients;
  int64_t peak = baseline;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<HttpConnection>(server.port()));
    timeval send_timeout{.tv_sec = 2, .tv_usec = 0};  // a refused client stops being read
    setsockopt(clients.back()->fd(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    clients.back()->Send(unfinished);
    if (i % 50 == 49) {
      peak = std::max(peak, RssMiB(server.pid()));
      Served health = Bystander(server.port(), BuildRequest("GET", "/healthz"), 10s);
      EXPECT_TRUE(health.reply && health.reply->status == 200) << "an ordinary header was refused";
    }
  }
  peak = std::max(peak, RssMiB(server.pid()));
  int refused = 0;
  for (auto& client : clients) {
    auto reply = client->Read(false, 50ms);
    refused += reply && reply->status == 431;
  }
  std::cout << "[reliability] " << kClients << " headers of 1 MiB, budget 16 MiB: baseline "
            << baseline << " MiB, peak " << peak << " MiB, " << refused << " refused with 431\n";
  EXPECT_LT(peak - baseline, 16 + kMarginMiB) << "the header budget did not hold";
  EXPECT_GT(refused, kClients / 2);
  auto metrics = test_support::Fetch(metrics_port, "GET", "/metrics");
  ASSERT_TRUE(metrics && metrics->status == 200);
  EXPECT_EQ(metrics->body.find("http_header_budget_refusals_total 0\n"), std::string::npos);
  EXPECT_NE(metrics->body.find("http_header_budget_refusals_total "), std::string::npos);
  clients.clear();
  EXPECT_EQ(server.Stop(), 0);
}

// A thousand pipelined requests on each of 100 connections that never read: what the kernel
// holds for them is bounded by each connection's send buffer (it grew to megabytes each before).
// And clients that leave while their connections wait idle are noticed at once: no socket is
// left in CLOSE-WAIT.
TEST(ReliabilityStalls, ClientsThatDoNotReadOrLeaveHoldLittle) {
  LimitedServer server({}, 4096);
  ASSERT_TRUE(server.up());
  constexpr int kReaders = 100;
  std::string pipelined;
  for (int i = 0; i < 1000; ++i) pipelined += BuildRequest("GET", "/static/nps/form.css");
  std::vector<std::unique_ptr<HttpConnection>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<HttpConnection>(server.port()));
    int small = 4096;  // the client's own buffer, so that the server's fills
    setsockopt(readers.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval send_timeout{.tv_sec = 1, .tv_usec = 0};
    setsockopt(readers.back()->fd(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    readers.back()->Send(pipelined);
  }
  // The queues fill as the server answers; wait until they stop growing.
  ServerSockets sockets = ReadServerSockets(server.port());
  for (auto until = Clock::now() + 10s; Clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    ServerSockets now = ReadServerSockets(server.port());
    if (now.send_queue_bytes <= sockets.send_queue_bytes) break;
    sockets = now;
  }
  std::cout << "[reliability] " << kReaders
            << " clients that do not read: " << sockets.send_queue_bytes / 1024
            << " KiB in the server's send queues\n";
  EXPECT_GT(sockets.send_queue_bytes, 0u) << "the replies did not queue up";
  EXPECT_LT(sockets.send_queue_bytes, uint64_t{kReaders} * 512 * 1024);
  Served health = Bystander(server.port(), BuildRequest("GET", "/healthz"), 10s);
  EXPECT_TRUE(health.reply && health.reply->status == 200);
  readers.clear();

  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < kReaders; ++i) {
    idle.push_back(std::make_unique<HttpConnection>(server.port()));
    ASSERT_TRUE(idle.back()->Send(BuildRequest("GET", "/healthz")));
    ASSERT_TRUE(idle.back()->Read(false, 10s));
  }
  for (auto& conn : idle) ::shutdown(conn->fd(), SHUT_WR);  // FIN, and the socket stays open
  int close_wait = kReaders;
  for (auto until = Clock::now() + 10s; close_wait > 0 && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    close_wait = ReadServerSockets(server.port()).close_wait;
  }
  EXPECT_EQ(close_wait, 0) << "connections whose client left stay in CLOSE-WAIT";
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
