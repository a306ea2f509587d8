// What an open request stores about its client, and what the access log writes of it: the
// User-Agent cut to 512 bytes where a character ends and repaired to valid UTF-8 (any bytes at
// all, a megabyte included, still get their grant), and the address hash, the plain SHA-256 by
// default and an HMAC-SHA256 under NPS_IP_CHAVE, the same in the column and in the log.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/crypto/hmac.h"
#include "tests/support/http_client.h"
#include "tests/support/pg.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::ChildProcess;
using test_support::UniqueName;

const std::string kIpChave = "uma-chave-de-teste-para-o-ip-com-mais-de-32-bytes";

// A server over the test database with its access log in a file of its own.
struct LoggingServer {
  explicit LoggingServer(std::map<std::string, std::string> env) {
    stdout_path = (fs::temp_directory_path() / UniqueName("nps-stdout")).string();
    port = test_support::FreePort();
    env["ACCESS_LOG"] = "stdout";
    process =
        test_support::StartServerProcess(NPS_SERVER_BINARY, port, test_support::TestDatabaseUrl(),
                                         {.env = env, .stdout_path = stdout_path});
  }
  ~LoggingServer() {
    if (process) process->Signal(SIGTERM);
    if (process) process->Wait(20s);
    fs::remove(stdout_path);
  }
  // The access-log line of the request with identifier `request_id`, once it is written (the
  // log is written by a thread of its own, a moment after the reply).
  std::string LogLine(const std::string& request_id) {
    const std::string needle = "\"request_id\":\"" + request_id + "\"";
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < deadline;) {
      std::ifstream in(stdout_path);
      for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos) return line;
      }
      std::this_thread::sleep_for(20ms);
    }
    return "";
  }

  uint16_t port = 0;
  std::string stdout_path;
  std::unique_ptr<ChildProcess> process;
};

// The value of a text member in a log line whose texts need no escaping.
std::string Member(const std::string& line, const std::string& key) {
  const std::string start = "\"" + key + "\":\"";
  size_t at = line.find(start);
  if (at == std::string::npos) return "<absent>";
  at += start.size();
  return line.substr(at, line.find('"', at) - at);
}

class StoredTraces : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    plain_ = std::make_unique<LoggingServer>(std::map<std::string, std::string>{});
    keyed_ = std::make_unique<LoggingServer>(
        std::map<std::string, std::string>{{"NPS_IP_CHAVE", kIpChave}});
  }
  static void TearDownTestSuite() {
    plain_.reset();
    keyed_.reset();
  }
  void SetUp() override { ASSERT_TRUE(plain_->process && keyed_->process); }

  // Grants a survey for a new user through `server`; returns the id, or "" when not granted.
  std::string Grant(LoggingServer& server, const std::string& produto,
                    const std::string& request_id, const std::string& user_agent) {
    auto r = test_support::Fetch(
        server.port, "POST", "/api/nps/pedido",
        {{"X-Request-Id", request_id}, {"User-Agent", user_agent}},
        R"({"produto_nome":")" + produto +
            R"(","inquilino_codigo":"t","inquilino_nome":"T","usuario_codigo":")" +
            UniqueName("u") + R"(","usuario_nome":"U"})");
    EXPECT_TRUE(r);
    const std::string granted = "{\"pode_abrir\":true,\"id\":\"";
    if (!r || !r->body.starts_with(granted)) {
      ADD_FAILURE() << (r ? r->body : "no reply");
      return "";
    }
    return r->body.substr(granted.size(), 36);
  }
  std::string Stored(const std::string& produto, const std::string& column, const std::string& id) {
    return pg_.Value("SELECT " + column + " FROM nps_" + produto + " WHERE id = $1", {id})
        .value_or("<null>");
  }

  static inline std::unique_ptr<LoggingServer> plain_, keyed_;
  test_support::PgTestConnection pg_;
};

TEST_F(StoredTraces, AnyUserAgentIsStoredAndLoggedCutAndRepairedAndTheGrantSucceeds) {
  const std::string r = "\uFFFD";
  std::string repeated_r;
  for (int i = 0; i < 170; ++i) repeated_r += r;
  struct Case {
    const char* name;
    std::string sent, stored;
  } cases[] = {
      {"an ordinary one", "Mozilla/5.0 (X11; Linux x86_64)", "Mozilla/5.0 (X11; Linux x86_64)"},
      {"none", "", ""},
      {"a megabyte", std::string(1 << 20, 'x'), std::string(512, 'x')},
      {"bytes that are not UTF-8", "Agente\xFF\xFE/1.0 \xC3", "Agente" + r + r + "/1.0 " + r},
      {"a megabyte of them", std::string(1 << 20, '\xFF'), repeated_r},
      {"a character that ends at 512", std::string(510, 'a') + "\u00e9",
       std::string(510, 'a') + "\u00e9"},
      {"a character across 512", std::string(511, 'a') + "\u00e9", std::string(511, 'a')},
  };
  std::string produto = UniqueName("rastro");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request_id = UniqueName("ua");
    std::string id = Grant(*plain_, produto, request_id, c.sent);
    if (id.empty()) continue;
    EXPECT_EQ(Stored(produto, "user_agent", id), c.stored);
    EXPECT_EQ(Member(plain_->LogLine(request_id), "user_agent"), c.stored);
  }
}

TEST_F(StoredTraces, TheAddressHashIsKeyedOnlyUnderNpsIpChave) {
  using platform::crypto::HmacSha256;
  using platform::crypto::LowerHex;
  using platform::crypto::Sha256;
  const std::string address = "127.0.0.1";  // the test's own connections
  struct Case {
    const char* name;
    LoggingServer* server;
    std::string hash;
  } cases[] = {
      {"default: SHA-256 of the address", plain_.get(), LowerHex(Sha256(address))},
      {"NPS_IP_CHAVE: HMAC-SHA256 under it", keyed_.get(), LowerHex(HmacSha256(kIpChave, address))},
  };
  std::string produto = UniqueName("endereco");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request_id = UniqueName("ip");
    std::string id = Grant(*c.server, produto, request_id, "curl/8");
    if (id.empty()) continue;
    EXPECT_EQ(Stored(produto, "ip_hash", id), c.hash);
    EXPECT_EQ(Member(c.server->LogLine(request_id), "ip_hash"), c.hash);
  }
}

TEST(StoredTracesConfig, AShortIpKeyStopsTheStartUpWithoutShowingIt) {
  test_support::ProcessOptions options;
  options.args = {NPS_SERVER_BINARY};
  options.env = {{"DATABASE_URL",
                  "postgres://nobody@127.0.0.1:" + std::to_string(test_support::FreePort()) + "/x"},
                 {"ADDR", "127.0.0.1:" + std::to_string(test_support::FreePort())},
                 {"NPS_IP_CHAVE", "curta-demais-31-bytes-012345678"}};
  ChildProcess server(std::move(options));
  EXPECT_EQ(server.Wait(20s), 2);
  EXPECT_EQ(server.Stderr(), "invalid NPS_IP_CHAVE: shorter than 32 bytes\n");
}

}  // namespace
