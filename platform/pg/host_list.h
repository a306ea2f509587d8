// Passing over a host that hangs. libpq tries the hosts of a string that names several in order,
// but in non-blocking mode it applies no time-out to any of them; HostAttempts keeps the
// parameters of each attempt so that, when one host's time runs out, the next attempt starts
// with the hosts after it.
//
// Thread safety: a plain value, used by one connection attempt at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/pg/config.h"

struct pg_conn;

namespace platform::pg {

class HostAttempts {
 public:
  explicit HostAttempts(KeyValues params);

  // The parameters for the next attempt: every host from the first one not yet passed over.
  KeyValues Params() const;

  // After an attempt of `conn` timed out: passes over the host it was trying and every one
  // before it. False when there is no host left to try (the string names one host, or `conn`
  // was on the last).
  bool PassOver(const pg_conn* conn);

 private:
  struct HostList {
    std::vector<std::string> hosts;
    std::vector<std::string> ports;  // none, one for every host, or one per host
    // The port libpq uses for host `i`; empty when it falls back to its default.
    std::string PortOf(size_t i) const;
  };
  // The host list when `params` name two or more hosts by "host" (with "hostaddr" libpq's
  // choice of address is left alone).
  static std::optional<HostList> MultiHost(const KeyValues& params);
  // The index (from first_ on) of the host that `conn` is trying now.
  std::optional<size_t> CurrentHost(const pg_conn* conn) const;

  KeyValues params_;
  std::optional<HostList> hosts_;
  size_t first_ = 0;
};

// "host:port" of the attempt in progress, to notice when libpq moves on to another host.
std::string AttemptKey(const pg_conn* conn);

}  // namespace platform::pg
