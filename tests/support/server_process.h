// The real server binary as a child process on 127.0.0.1, for tests that need a server of their
// own (its own database, its own moment to stop it): started from the repository root so that
// web/ is found, with only PATH, HOME, TZ, ADDR and DATABASE_URL in its environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "tests/support/process.h"

namespace test_support {

// Starts `binary` listening on 127.0.0.1:`port` over `database_url` and waits (at most
// `timeout`) until GET /healthz answers 200. Fails the calling test and returns nullptr when the
// server does not come up; the child is then ended.
std::unique_ptr<ChildProcess> StartServerProcess(
    const std::string& binary, uint16_t port, const std::string& database_url,
    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// What a test may add to a server it starts: settings on top of the usual environment, and a
// file of its own for standard output (empty: /dev/null).
struct ServerSettings {
  std::map<std::string, std::string> env;
  std::string stdout_path;
};

// StartServerProcess with `settings`.
std::unique_ptr<ChildProcess> StartServerProcess(
    const std::string& binary, uint16_t port, const std::string& database_url,
    const ServerSettings& settings, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Waits, at most `timeout` in all, until `server` logs "listening on" and then answers GET /healthz
// on 127.0.0.1:`port` with status 200 (the line is logged just before the bind, so the port is
// polled until it answers). False when the time passes or the process exits first.
bool WaitUntilServing(ChildProcess& server, uint16_t port,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Whether the process still runs (it has not exited).
bool StillRunning(ChildProcess& process);

}  // namespace test_support
