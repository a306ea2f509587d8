#include "tests/support/pg_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/support/http_client.h"

namespace test_support {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin/";
constexpr const char* kServerUser = "postgres";

bool RunningAsRoot() { return ::geteuid() == 0; }

// Gives `path` to the server's user when we are root, so the server programs may use it.
bool GiveToServerUser(const std::string& path) {
  if (!RunningAsRoot()) return true;
  const passwd* pw = ::getpwnam(kServerUser);
  return pw != nullptr && ::chown(path.c_str(), pw->pw_uid, pw->pw_gid) == 0;
}

// A file that can't be opened reads as empty, which Run relies on when it quotes a server log that
// doesn't exist yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A free loopback port below Linux's ephemeral range (32768 and up): the cluster keeps its port
// across a stop and a start, and while it is stopped an ephemeral port may be taken by any
// outgoing connection of the tests running beside it ("Address already in use" on the start).
uint16_t ClusterPort() {
  static std::mt19937 pick(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto port = static_cast<uint16_t>(20000 + pick() % 12768);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  return FreePort();
}

// A fresh directory under /tmp that the server's user owns and others may traverse, with the
// socket folder in it; empty on failure.
std::string MakeDirectory() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char templ[] = "/tmp/nps-rel-pg.XXXXXX";
  if (::mkdtemp(templ) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return "";
  }
  std::string dir = templ;
  ::chmod(dir.c_str(), 0755);
  ::mkdir((dir + "/sock").c_str(), 0755);
  // Both need the change of owner, since chown on the directory doesn't reach the folder inside
  // it.
  if (!GiveToServerUser(dir) || !GiveToServerUser(dir + "/sock")) {
    ADD_FAILURE() << "cannot give " << dir << " to the postgres user";
    fs::remove_all(dir);
    return "";
  }
  return dir;
}

}  // namespace

PgCluster::PgCluster(std::string dir, uint16_t port) : dir_(std::move(dir)), port_(port) {}

std::unique_ptr<PgCluster> PgCluster::Create() {
  std::string dir = MakeDirectory();
  if (dir.empty()) return nullptr;
  std::unique_ptr<PgCluster> cluster(new PgCluster(dir, ClusterPort()));
  if (!cluster->Run("initdb",
                    {std::string(kPgBin) + "initdb", "-D", dir + "/data", "-U", "postgres", "-A",
                     "trust", "-E", "UTF8", "--no-locale", "--no-sync"})) {
    return nullptr;
  }
  return cluster;
}

std::unique_ptr<PgCluster> PgCluster::StandbyOf(const PgCluster& primary) {
  std::string dir = MakeDirectory();
  if (dir.empty()) return nullptr;
  std::unique_ptr<PgCluster> cluster(new PgCluster(dir, ClusterPort()));
  if (!cluster->Run("pg_basebackup", {std::string(kPgBin) + "pg_basebackup", "-h", "127.0.0.1",
                                      "-p", std::to_string(primary.port()), "-U", "postgres", "-D",
                                      dir + "/data", "-R", "-X", "stream", "--no-sync"})) {
    return nullptr;
  }
  return cluster;
}

PgCluster::~PgCluster() {
  // Comes before the removal, so that no server is still writing into the directory.
  if (running_) Stop(StopMode::kImmediate);
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(dir_, ignored);
}

bool PgCluster::Start() {
  // Passed to pg_ctl as one -o argument. The port given here overrides one in the configuration
  // files, so a standby doesn't take over its primary's. With fsync off, data survives a server
  // crash but perhaps not a crash of the machine.
  std::string options = "-p " + std::to_string(port_) + " -k " + dir_ +
                        "/sock -c listen_addresses=127.0.0.1 -c max_connections=100 -c fsync=off";
  running_ = Run("pg_ctl start", {std::string(kPgBin) + "pg_ctl", "-D", dir_ + "/data", "-l",
                                  dir_ + "/server.log", "-w", "-t", "60", "-o", options, "start"});
  return running_;
}

bool PgCluster::Stop(StopMode mode) {
  // Fast disconnects clients and shuts down cleanly; immediate aborts, so the next start goes
  // through crash recovery.
  bool stopped = Run("pg_ctl stop",
                     {std::string(kPgBin) + "pg_ctl", "-D", dir_ + "/data", "-m",
                      mode == StopMode::kFast ? "fast" : "immediate", "-w", "-t", "60", "stop"});
  // A failed stop leaves the flag set, so the destructor tries again.
  if (stopped) running_ = false;
  return stopped;
}

bool PgCluster::Promote() {
  return Run("pg_ctl promote",
             {std::string(kPgBin) + "pg_ctl", "-D", dir_ + "/data", "-w", "-t", "60", "promote"});
}

// Call Thaw before Stop or destruction: a process held by SIGSTOP doesn't act on pg_ctl's shutdown
// signal until it is continued.
bool PgCluster::Freeze() { return SignalAll(SIGSTOP); }
bool PgCluster::Thaw() { return SignalAll(SIGCONT); }

// The postmaster (first line of postmaster.pid) and every process whose parent it is.
bool PgCluster::SignalAll(int sig) const {
  std::ifstream pidfile(dir_ + "/data/postmaster.pid");
  pid_t postmaster = 0;
  if (!(pidfile >> postmaster) || postmaster <= 0) {
    ADD_FAILURE() << "no postmaster.pid in " << dir_;
    return false;
  }
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // Only all-digit names in /proc are processes, which also makes the stol below valid.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: the command may hold spaces, so read after the last ')'.
    size_t close = line.rfind(')');
    // A process that exits during the scan yields an empty line and is skipped here.
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    // For "812 (a (b) c) S 790 ..." the remainder is " S 790 ...", giving state S and parent 790.
    // If parsing fails, parent is 0 and can't match the positive postmaster pid.
    rest >> state >> parent;
    if (parent == postmaster) pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  // Stopped: the postmaster first, so it starts no new child meanwhile; resumed: it last.
  if (sig == SIGSTOP)
    pids.insert(pids.begin(), postmaster);
  else
    pids.push_back(postmaster);
  bool ok = true;
  // ESRCH counts as success because a child may exit after the scan. The loop goes on after a
  // failure, so the remaining processes still get the signal.
  for (pid_t pid : pids) ok &= ::kill(pid, sig) == 0 || errno == ESRCH;
  return ok;
}

std::string PgCluster::Url(const std::string& dbname) const {
  return "postgres://postgres@" + HostPort() + "/" + dbname + "?sslmode=disable";
}

std::string PgCluster::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::string PgCluster::Log() const { return ReadFile(dir_ + "/server.log"); }

bool PgCluster::Run(const std::string& what, const std::vector<std::string>& args) const {
  std::vector<std::string> full;
  // runuser switches to the server's user; "--" ends its own options, so flags such as -D reach
  // the program.
  if (RunningAsRoot()) full = {"/usr/sbin/runuser", "-u", kServerUser, "--"};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `full`, which must not change from here on. Both are built
  // before the fork, so the child needs no allocation, which could hang if another thread held the
  // heap lock.
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string log = dir_ + "/tools.log";

  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    if (devnull >= 0) ::dup2(devnull, 0);
    // The server programs must not inherit the test's descriptors (sockets, pipes).
    ::close_range(3, ~0U, 0);
    ::chdir(dir_.c_str());
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal handled by the test can interrupt the wait, so it is repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal counts as failure, as does the 127 the child exits with when execv fails.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  ADD_FAILURE() << what << " failed in " << dir_ << "\n"
                << ReadFile(log) << "\n--- server log ---\n"
                << ReadFile(dir_ + "/server.log");
  return false;
}

}  // namespace test_support
