// How the server ends when it cannot start: the one place that writes a start-up error and
// exits, and that knows the exit statuses.
//
// Exit statuses: 0 after a signal-initiated shutdown (finished in time or not); kExitFailure (1)
// when the database cannot be reached or prepared, or a listener fails; kExitUsage (2) when
// DATABASE_URL is missing, a setting is invalid (see config.h), or the templates cannot be
// loaded.
#pragma once

#include <string_view>

namespace server {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Ends the process at once, without running destructors or the release steps: for failures
// after which nothing is worth cleaning up, and for the end of a run whose request coroutines
// were cut off. The logger writes unbuffered, so nothing is lost.
[[noreturn]] void exitNow(int status);

// The configuration (or the templates) cannot be used: `message` as one plain line on standard
// error, without the log prefix (the operator's mistake, told before anything ran), then
// exitNow(kExitUsage).
[[noreturn]] void exitUsage(std::string_view message);

// A start-up step failed while the server was coming up: `message` as one log line, stamped like
// every other line of the log, then exitNow(kExitFailure).
[[noreturn]] void exitFailure(std::string_view message);

}  // namespace server
