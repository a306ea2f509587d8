// A PostgreSQL 15 cluster of one test's own, for fault tests that stop, restart, promote or
// replicate a server: never the shared test cluster. Data and socket live in a fresh temporary
// directory; the server listens on 127.0.0.1 and a port chosen once, kept across restarts so
// that a connection string stays valid. When the test runs as root, every server program runs
// as the postgres user (initdb refuses root).
//
// Every method blocks until the server program it runs has finished (pg_ctl waits at most 60 s)
// and reports failure with ADD_FAILURE and the program's log. The destructor stops the server
// (immediate mode) and removes the directory.
//
// Thread safety: none; use one cluster from one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

class PgCluster {
 public:
  enum class StopMode { kFast, kImmediate };

  // A freshly initialised cluster (initdb), not started. nullptr on failure.
  static std::unique_ptr<PgCluster> Create();
  // A streaming standby of `primary` (pg_basebackup -R), not started. REQUIRES: primary runs.
  static std::unique_ptr<PgCluster> StandbyOf(const PgCluster& primary);

  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  bool Start();
  bool Stop(StopMode mode = StopMode::kFast);
  // Ends recovery on a standby and waits until it accepts writes.
  bool Promote();
  // Stops (SIGSTOP) or resumes (SIGCONT) the server and all its processes: a host that hangs
  // without closing anything, as under a network partition. REQUIRES: the server runs.
  bool Freeze();
  bool Thaw();

  uint16_t port() const { return port_; }
  // "postgres://postgres@127.0.0.1:PORT/DBNAME?sslmode=disable"
  std::string Url(const std::string& dbname = "postgres") const;
  // "127.0.0.1:PORT", for multi-host connection strings.
  std::string HostPort() const;
  // The server's log so far, for failure messages.
  std::string Log() const;

 private:
  PgCluster(std::string dir, uint16_t port);
  bool Run(const std::string& what, const std::vector<std::string>& args) const;
  bool SignalAll(int sig) const;

  std::string dir_;
  uint16_t port_;
  bool running_ = false;
};

}  // namespace test_support
