/*
 * Launches a server binary as a child with an environment assembled here and decides when it is
 * ready. Both start functions end in the overload that takes settings, which passes the new child
 * to the readiness wait. That wait watches the log first, then polls the health route until it
 * answers, the time runs out or the child exits.
 */
#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "tests/support/http_client.h"

namespace test_support {

std::unique_ptr<ChildProcess> StartServerProcess(const std::string& binary, uint16_t port,
                                                 const std::string& database_url,
                                                 std::chrono::milliseconds timeout) {
  return StartServerProcess(binary, port, database_url, ServerSettings{}, timeout);
}

std::unique_ptr<ChildProcess> StartServerProcess(const std::string& binary, uint16_t port,
                                                 const std::string& database_url,
                                                 const ServerSettings& settings,
                                                 std::chrono::milliseconds timeout) {
  ProcessOptions options;
  options.args = {binary};
  if (const char* path = std::getenv("PATH")) options.env["PATH"] = path;
  if (const char* home = std::getenv("HOME")) options.env["HOME"] = home;
  options.env["TZ"] = "UTC";
  options.env["DATABASE_URL"] = database_url;
  options.env["ADDR"] = "127.0.0.1:" + std::to_string(port);
  // Applied last, so a test's entry replaces a default of the same name; a different ADDR would
  // leave the polled port unanswered.
  for (const auto& [key, value] : settings.env) options.env[key] = value;
  options.stdout_path = settings.stdout_path;
  auto server = std::make_unique<ChildProcess>(std::move(options));
  if (WaitUntilServing(*server, port, timeout)) return server;
  ADD_FAILURE() << "the server did not come up: " << server->Stderr();
  return nullptr;
}

bool WaitUntilServing(ChildProcess& server, uint16_t port, std::chrono::milliseconds timeout) {
  // Fixed before the log wait so that both phases share one budget: of 30 s, a line logged after
  // 12 s leaves 18 s for polling.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!server.WaitForStderr("listening on", timeout)) return false;
  while (std::chrono::steady_clock::now() < deadline) {
    auto health = Fetch(port, "GET", "/healthz");
    if (health && health->status == 200) return true;
    if (!StillRunning(server)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool StillRunning(ChildProcess& process) {
  return !process.Wait(std::chrono::milliseconds(0)).has_value();
}

}  // namespace test_support
