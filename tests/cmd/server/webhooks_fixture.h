// What the webhook tests share: a real receiver (tests/webhooks/receiver, Node.js with the
// reference standardwebhooks library verifying every signature), the server binary started with
// an endpoint file, and the survey steps that produce events.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/value.h"
#include "tests/support/http_client.h"
#include "tests/support/pg.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace webhook_tests {

using namespace std::chrono_literals;
using platform::json::Value;
using test_support::ChildProcess;
using test_support::ProcessOptions;

inline constexpr const char* kSecret = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw";

// A fresh temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "nps-webhooks-XXXXXX").string();
    if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The node program on PATH (the child is started with execve, which does not search).
inline std::string NodePath() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path == nullptr ? "/usr/bin" : path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "/usr/bin/node";
}

// One message as the receiver logged it.
struct Received {
  std::string id;
  int attempt = 0;
  int status = 0;
  bool valid = false;
  std::string error;
  std::string signature;
  int64_t timestamp = 0;
  Value body;

  const Value* Data(const std::string& key) const {
    for (const auto& [k, v] : body.members) {
      if (k != "data") continue;
      for (const auto& [dk, dv] : v.members) {
        if (dk == key) return &dv;
      }
    }
    return nullptr;
  }
  std::string Top(const std::string& key) const {
    for (const auto& [k, v] : body.members) {
      if (k == key) return v.string;
    }
    return "";
  }
  std::string DataText(const std::string& key) const {
    const Value* v = Data(key);
    return v == nullptr ? "<absent>" : v->kind == Value::Kind::kNull ? "<null>" : v->string;
  }
};

struct ReceiverOptions {
  int fail = 0;      // 500 for the first `fail` attempts of each message
  int delay_ms = 0;  // before answering the first `slow` attempts
  int slow = 1000000;
  std::string cert, key;  // https with these
};

// The Node.js receiver on 127.0.0.1 and a port kept across restarts; its log file outlives them.
class Receiver {
 public:
  explicit Receiver(ReceiverOptions options = {})
      : options_(std::move(options)), port_(test_support::FreePort()) {
    static const bool installed = [] {
      return std::system("bash tests/webhooks/receiver/install.sh >/dev/null") == 0;
    }();
    EXPECT_TRUE(installed) << "npm could not install the receiver's packages";
    log_ = dir_.File("received.jsonl");
    std::ofstream touch(log_);
  }
  ~Receiver() { Stop(); }

  bool Start() {
    ProcessOptions p;
    p.args = {NodePath(),   "tests/webhooks/receiver/receiver.mjs",
              "--port",     std::to_string(port_),
              "--secret",   kSecret,
              "--log",      log_,
              "--fail",     std::to_string(options_.fail),
              "--delay-ms", std::to_string(options_.delay_ms),
              "--slow",     std::to_string(options_.slow)};
    if (!options_.cert.empty()) {
      p.args.insert(p.args.end(), {"--cert", options_.cert, "--key", options_.key});
    }
    p.env = test_support::CurrentEnvironment();
    process_ = std::make_unique<ChildProcess>(std::move(p));
    bool up = process_->WaitForStderr("listening on", 20s);
    EXPECT_TRUE(up) << "receiver (" << NodePath() << ", exit " << process_->Wait(100ms).value_or(-1)
                    << "): " << process_->Stderr();
    return up;
  }
  void Stop() {
    if (!process_) return;
    process_->Signal(SIGTERM);
    process_->Wait(10s);
    process_.reset();
  }

  uint16_t port() const { return port_; }
  std::string Url(const std::string& host = "127.0.0.1") const {
    return std::string(options_.cert.empty() ? "http" : "https") + "://" + host + ":" +
           std::to_string(port_) + "/hooks/nps";
  }

  std::vector<Received> Messages() const {
    std::vector<Received> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      auto doc = platform::json::ParseValue(line);
      if (!doc) continue;  // a line being written
      Received r;
      for (const auto& [k, v] : doc->members) {
        if (k == "id") r.id = v.string;
        if (k == "attempt") r.attempt = static_cast<int>(v.number);
        if (k == "status") r.status = static_cast<int>(v.number);
        if (k == "valid") r.valid = v.boolean;
        if (k == "error") r.error = v.string;
        if (k == "signature") r.signature = v.string;
        if (k == "timestamp") r.timestamp = std::atoll(v.string.c_str());
        if (k == "body") r.body = v;
      }
      out.push_back(std::move(r));
    }
    return out;
  }
  // The messages answered with a 2xx, by id.
  std::map<std::string, std::vector<Received>> Delivered() const {
    std::map<std::string, std::vector<Received>> out;
    for (auto& m : Messages()) {
      if (m.status >= 200 && m.status < 300) out[m.id].push_back(m);
    }
    return out;
  }
  // Polls the log until `count` distinct messages were delivered or `timeout` passes.
  bool WaitDelivered(size_t count, std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (Delivered().size() >= count) return true;
      std::this_thread::sleep_for(50ms);
    }
    return Delivered().size() >= count;
  }

 private:
  ReceiverOptions options_;
  uint16_t port_;
  TempDir dir_;
  std::string log_;
  std::unique_ptr<ChildProcess> process_;
};

// One endpoint entry of the file.
inline std::string EndpointJson(
    const std::string& url, const std::string& produto,
    const std::string& eventos = R"(["resposta.finalizada", "resposta.alterada"])") {
  return R"({"url": ")" + url + R"(", "segredo": ")" + kSecret + R"(", "eventos": )" + eventos +
         R"(, "produtos": [")" + produto + R"("]})";
}

// The server with NPS_WEBHOOKS pointing at a file holding `endpoints` (a JSON list's text).
class WebhookServer {
 public:
  WebhookServer(const std::string& database_url, const std::string& endpoints,
                std::map<std::string, std::string> extra_env = {})
      : port_(test_support::FreePort()) {
    config_ = dir_.File("webhooks.json");
    std::ofstream(config_) << endpoints;
    env_ = {{"DATABASE_URL", database_url},
            {"ADDR", "127.0.0.1:" + std::to_string(port_)},
            {"TZ", "UTC"},
            {"NPS_WEBHOOKS", config_},
            {"NPS_WEBHOOKS_RETRY_BASE_MS", "100"}};
    if (const char* path = std::getenv("PATH")) env_["PATH"] = path;
    for (auto& [k, v] : extra_env) env_[k] = v;
  }
  ~WebhookServer() { Stop(); }

  // Starts the process without waiting for it to serve.
  void Launch() {
    ProcessOptions p;
    p.args = {NPS_SERVER_BINARY};
    p.env = env_;
    process_ = std::make_unique<ChildProcess>(std::move(p));
  }
  bool Start() {
    Launch();
    bool up = test_support::WaitUntilServing(*process_, port_);
    EXPECT_TRUE(up) << process_->Stderr();
    return up;
  }
  void Stop() {
    if (!process_) return;
    process_->Signal(SIGTERM);
    process_->Wait(20s);
    process_.reset();
  }
  void Kill() {
    process_->Signal(SIGKILL);
    process_->Wait(10s);
    process_.reset();
  }
  ChildProcess& process() { return *process_; }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
  TempDir dir_;
  std::string config_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ChildProcess> process_;
};

// Opens a request for a fresh user of `produto`; its id, or "" (with a failure) when refused.
inline std::string OpenPedido(uint16_t port, const std::string& produto,
                              const std::string& usuario) {
  std::string body =
      R"({"produto_nome":")" + produto +
      R"(","inquilino_codigo":"t1","inquilino_nome":"Tenant One","usuario_codigo":")" + usuario +
      R"(","usuario_nome":"Ana","usuario_email":"Ana@Example.com"})";
  auto r = test_support::Fetch(port, "POST", "/api/nps/pedido", {}, body);
  static const std::regex granted(R"re("id":"([0-9a-f-]{36})")re");
  std::smatch m;
  if (!r || r->status != 200 || !std::regex_search(r->body, m, granted)) {
    ADD_FAILURE() << "open request refused: " << (r ? r->body : "no reply");
    return "";
  }
  return m[1];
}

// PATCH /api/nps/{produto}/{id} with `body`; whether it was answered {"ok":true}.
inline bool Patch(uint16_t port, const std::string& produto, const std::string& id,
                  const std::string& body) {
  auto r = test_support::Fetch(port, "PATCH", "/api/nps/" + produto + "/" + id, {}, body);
  return r && r->status == 200 && r->body == "{\"ok\":true}\n";
}

}  // namespace webhook_tests
