// Connection strings: both PostgreSQL forms (URI and keyword/value) parsed into the settings that
// libpq receives, the run-time parameters sent in the start-up message, and the keys that belong
// to this client and its pool (never sent to the server).
//
// libpq still resolves what the string leaves open: the PG* environment variables, the default
// service file, the password file, TLS and the choice among several hosts.
//
// Thread safety: all functions are pure apart from reading the environment and the file system.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace platform::pg {

// How parameterised statements travel. kCacheStatement prepares each statement text once per
// connection and reuses it; every other mode sends the unnamed statement each time (values are
// always sent as parameters, never written into the SQL text).
enum class QueryExecMode { kCacheStatement, kCacheDescribe, kDescribeExec, kExec, kSimpleProtocol };

struct PoolSettings {
  int32_t max_conns = 4;
  int32_t min_conns = 0;
  std::chrono::nanoseconds max_conn_lifetime = std::chrono::hours(1);
  std::chrono::nanoseconds max_conn_idle_time = std::chrono::minutes(30);
  std::chrono::nanoseconds health_check_period = std::chrono::minutes(1);
  std::chrono::nanoseconds max_conn_lifetime_jitter{0};
};

using KeyValues = std::vector<std::pair<std::string, std::string>>;

struct Config {
  // libpq keywords and values (only keywords libpq 15 accepts), without the run-time parameters.
  KeyValues libpq_params;
  // Every other key of the string, in order: sent to the server as "-c key=value".
  KeyValues runtime_params;
  // A raw "options" value given in the string, sent before the run-time parameters.
  std::string raw_options;
  // From connect_timeout (string or PGCONNECT_TIMEOUT); zero or less means the pool's default.
  std::chrono::seconds connect_timeout{0};
  PoolSettings pool;
  // Prepared statements kept per connection (least recently used dropped first); 0 disables.
  int statement_cache_capacity = 512;
  // Accepted and validated only: the server infers parameter types, so nothing is described.
  int description_cache_capacity = 512;
  QueryExecMode exec_mode = QueryExecMode::kCacheStatement;

  // libpq_params plus, when there are any, "options" carrying raw_options (else PGOPTIONS) and
  // the escaped run-time parameters.
  KeyValues ConnectParams() const;
  // Whether the run-time parameters set `name` (compared without regard to case).
  bool SetsRuntimeParam(std::string_view name) const;
};

// Parses `connection_string` (see the file comment). Failures:
//   - the string itself is malformed (URI or keyword/value syntax, bad port or connect_timeout,
//     unknown target_session_attrs, unreadable service file):
//     `cannot parse connection string "<string, password as xxxxx>": <reason>`;
//   - sslmode outside disable|allow|prefer|require|verify-ca|verify-full: the same form with
//     "sslmode is invalid";
//   - pool and client keys: "cannot parse pool_max_conns: ...", "pool_max_conns too small: 0",
//     "invalid pool_max_conn_lifetime: ...", "invalid default_query_exec_mode: x" and so on.
// No error text ever contains the password.
Result<Config> ParseConfig(std::string_view connection_string);

// A signed sequence of decimal numbers, each with an optional fraction and a unit out of ns, us,
// µs, ms, s, m, h ("90s", "1h30m", "1.5h", "-1s"); "0" alone needs no unit.
// Fails with `invalid duration "<text>"` (or names the unknown unit).
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// `connection_string` with the password of either form replaced by "xxxxx", for error texts.
std::string MaskPassword(std::string_view connection_string);

// Escapes `text` for libpq's "options" setting, which the server splits at white space.
std::string EscapeOption(std::string_view text);

}  // namespace platform::pg
