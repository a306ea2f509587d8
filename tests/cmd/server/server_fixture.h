// One real server process per test suite, on a free loopback port, over the test database and
// the repository's web/ folder. Tests use product names of their own, so suites never share rows.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <thread>

#include "tests/support/http_client.h"
#include "tests/support/pg.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace test_support {

class ServerSuite : public ::testing::Test {
 public:
  // Never fails by itself: a fatal failure here would make GoogleTest skip the suite's tests,
  // which CTest counts as skipped rather than failed. SetUp fails each test instead.
  static void SetUpTestSuite() {
    port_ = FreePort();
    ProcessOptions options;
    options.args = {NPS_SERVER_BINARY};
    if (const char* path = std::getenv("PATH")) options.env["PATH"] = path;
    const char* url = std::getenv("NPS_TEST_DATABASE_URL");
    if (url == nullptr || *url == '\0') {
      startup_error_ = "NPS_TEST_DATABASE_URL is not set; run the tests through ./scripts/test";
      return;
    }
    options.env["DATABASE_URL"] = url;
    options.env["ADDR"] = "127.0.0.1:" + std::to_string(port_);
    options.env["TZ"] = "UTC";
    server_ = std::make_unique<ChildProcess>(std::move(options));
    up_ = WaitUntilServing(*server_, port_);
    if (!up_) startup_error_ = "the server did not come up: " + server_->Stderr();
  }
  static void TearDownTestSuite() {
    if (server_) server_->Signal(SIGTERM);
    if (server_) server_->Wait(std::chrono::seconds(20));
    server_.reset();
  }

 protected:
  // A suite whose server did not start fails every test, instead of letting them be skipped.
  void SetUp() override { ASSERT_TRUE(up_) << "the server did not start: " << startup_error_; }

  static uint16_t port() { return port_; }
  static std::string ServerStderr() { return server_ ? server_->Stderr() : ""; }
  static pid_t server_pid() { return server_ ? server_->pid() : -1; }

  using HeaderList = std::vector<std::pair<std::string, std::string>>;
  static HttpResponse Call(const std::string& method, const std::string& target,
                           const std::string& body = "", const HeaderList& headers = {}) {
    auto r = Fetch(port_, method, target, headers, body);
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(HttpResponse{});
  }

 private:
  static inline uint16_t port_ = 0;
  static inline bool up_ = false;
  static inline std::string startup_error_;
  static inline std::unique_ptr<ChildProcess> server_;
};

}  // namespace test_support
