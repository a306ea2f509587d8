#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "tests/support/http_client.h"

namespace test_support {

std::unique_ptr<ChildProcess> StartServerProcess(const std::string& binary, uint16_t port,
                                                 const std::string& database_url,
                                                 std::chrono::milliseconds timeout) {
  ProcessOptions options;
  options.args = {binary};
  if (const char* path = std::getenv("PATH")) options.env["PATH"] = path;
  if (const char* home = std::getenv("HOME")) options.env["HOME"] = home;
  options.env["TZ"] = "UTC";
  options.env["DATABASE_URL"] = database_url;
  options.env["ADDR"] = "127.0.0.1:" + std::to_string(port);
  auto server = std::make_unique<ChildProcess>(std::move(options));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!server->WaitForStderr("listening on", timeout)) {
    ADD_FAILURE() << "the server did not start: " << server->Stderr();
    return nullptr;
  }
  // "listening on" is logged just before the bind: poll until the port answers.
  while (std::chrono::steady_clock::now() < deadline) {
    auto health = Fetch(port, "GET", "/healthz");
    if (health && health->status == 200) return server;
    if (!StillRunning(*server)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the server did not answer /healthz: " << server->Stderr();
  return nullptr;
}

bool StillRunning(ChildProcess& process) {
  return !process.Wait(std::chrono::milliseconds(0)).has_value();
}

}  // namespace test_support
