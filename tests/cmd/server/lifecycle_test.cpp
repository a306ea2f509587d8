// The real server binary as a process: configuration, start-up failures and their exit
// statuses, log lines, and shutdown on signals.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "tests/support/http_client.h"
#include "tests/support/pg.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
namespace fs = std::filesystem;

const fs::path kRepoRoot = fs::current_path();  // CTest runs from the repository root

// A working directory of the test's own, removed afterwards.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / test_support::UniqueName("nps-cwd")) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void Write(const std::string& name, const std::string& content) const {
    fs::create_directories((path_ / name).parent_path());
    std::ofstream(path_ / name) << content;
  }

 private:
  fs::path path_;
};

std::map<std::string, std::string> BaseEnv() {
  std::map<std::string, std::string> env;
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  if (const char* home = std::getenv("HOME")) env["HOME"] = home;
  env["TZ"] = "UTC";
  return env;
}

std::unique_ptr<ChildProcess> StartServer(std::map<std::string, std::string> env,
                                          const fs::path& cwd = kRepoRoot) {
  test_support::ProcessOptions options;
  options.args = {NPS_SERVER_BINARY};
  options.env = std::move(env);
  options.cwd = cwd.string();
  return std::make_unique<ChildProcess>(std::move(options));
}

// Polls `done` every 10 ms for at most `timeout`.
template <typename Predicate>
bool Eventually(Predicate done, std::chrono::milliseconds timeout = 20s) {
  for (auto end = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Whether process `pid` has a signal waiting to be delivered (to it or one of its threads).
bool SignalPending(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
      if (line.find_first_not_of("0", line.find_first_not_of(" \t", 7)) != std::string::npos)
        return true;
    }
  }
  return false;
}

// A log line: the date and time prefix, then exactly `message`.
bool HasLogLine(const std::string& output, const std::string& message) {
  std::regex line("(^|\n)\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " +
                  std::regex_replace(message, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                  "\n");
  return std::regex_search(output, line);
}

TEST(Lifecycle, MissingDatabaseUrlExitsWithStatusTwoAndTheBareMessage) {
  struct Case {
    const char* name;
    std::optional<std::string> env_value;  // nullopt: unset
    std::string dotenv;                    // contents of .env in the working directory
  } cases[] = {
      {"unset", std::nullopt, ""},
      {"empty", "", ""},
      {"empty in the environment wins over .env", "", "DATABASE_URL=postgres://127.0.0.1:1/x\n"},
      {"a malformed .env line applies nothing", std::nullopt,
       "DATABASE_URL=postgres://127.0.0.1:1/x\nthis line is not valid\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.dotenv.empty()) dir.Write(".env", c.dotenv);
    auto env = BaseEnv();
    if (c.env_value) env["DATABASE_URL"] = *c.env_value;
    auto server = StartServer(env, dir.path());
    EXPECT_EQ(server->Wait(20s), 2);
    EXPECT_EQ(server->Stderr(), "missing DATABASE_URL\n");
  }
}

TEST(Lifecycle, UnreachableDatabaseIsOneDbConnectLineAndStatusOne) {
  TempDir dir;
  // Read from .env: proves the file reaches the environment.
  dir.Write(".env", "export DATABASE_URL='postgres://nobody@127.0.0.1:" +
                        std::to_string(test_support::FreePort()) + "/x?sslmode=disable'\n");
  auto server = StartServer(BaseEnv(), dir.path());
  EXPECT_EQ(server->Wait(30s), 1);
  std::string out = server->Stderr();
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} db connect: .+\n$)")))
      << out;
  EXPECT_EQ(out.find("xxxxx"), std::string::npos);
}

TEST(Lifecycle, SigtermShutsDownWithByeAndStatusZero) {
  uint16_t port = test_support::FreePort();
  auto env = BaseEnv();
  env["DATABASE_URL"] = test_support::TestDatabaseUrl();
  env["ADDR"] = "127.0.0.1:" + std::to_string(port);
  auto server = StartServer(env);
  ASSERT_TRUE(test_support::WaitUntilServing(*server, port)) << server->Stderr();

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(20s), 0);
  std::string out = server->Stderr();
  EXPECT_TRUE(HasLogLine(out, "listening on 127.0.0.1:" + std::to_string(port))) << out;
  EXPECT_TRUE(HasLogLine(out, "bye")) << out;
  EXPECT_EQ(out.find("shutdown:"), std::string::npos) << out;
}

TEST(Lifecycle, PortInUseLogsListenErrorAndExitsWithStatusOne) {
  uint16_t port = test_support::FreePort();
  auto env = BaseEnv();
  env["DATABASE_URL"] = test_support::TestDatabaseUrl();
  env["ADDR"] = "127.0.0.1:" + std::to_string(port);
  auto first = StartServer(env);
  ASSERT_TRUE(test_support::WaitUntilServing(*first, port)) << first->Stderr();

  auto second = StartServer(env);
  EXPECT_EQ(second->Wait(30s), 1);
  std::string out = second->Stderr();
  EXPECT_TRUE(HasLogLine(out, "listening on 127.0.0.1:" + std::to_string(port))) << out;
  EXPECT_NE(out.find(" listen: "), std::string::npos) << out;

  first->Signal(SIGINT);
  EXPECT_EQ(first->Wait(20s), 0);
}

TEST(Lifecycle, TemplatesThatCannotLoadEndStartUpWithStatusTwo) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // under the working directory
    std::string expected_in_error;
    // Makes an entry that is not a file with content under the working directory.
    std::function<void(const fs::path&)> make = nullptr;
  } cases[] = {
      {"no web/templates directory", {}, "web/templates/*.html"},
      {"no .html file", {{"web/templates/readme.txt", "x"}}, "web/templates/*.html"},
      {"a syntax error names the template and the line",
       {{"web/templates/form_page.html", "line one\n{{if}}\n"}},
       "form_page.html:2"},
      // Matches that cannot be read stop start-up too, even for root, which may read any file:
      // a directory (its read fails with EISDIR), a symbolic link to nothing, and a FIFO (whose
      // read would wait for a writer forever).
      {"a directory named like a template",
       {{"web/templates/form_page.html", "ok"}},
       "read web/templates/form_inner.html: Is a directory",
       [](const fs::path& cwd) { fs::create_directories(cwd / "web/templates/form_inner.html"); }},
      {"a dangling symbolic link",
       {{"web/templates/form_page.html", "ok"}},
       "read web/templates/form_inner.html: No such file or directory",
       [](const fs::path& cwd) {
         fs::create_symlink(cwd / "missing.html", cwd / "web/templates/form_inner.html");
       }},
      {"a FIFO",
       {{"web/templates/form_page.html", "ok"}},
       "read web/templates/form_inner.html: not a regular file",
       [](const fs::path& cwd) {
         ASSERT_EQ(::mkfifo((cwd / "web/templates/form_inner.html").c_str(), 0644), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [name, content] : c.files) dir.Write(name, content);
    if (c.make) c.make(dir.path());
    auto env = BaseEnv();
    env["DATABASE_URL"] = test_support::TestDatabaseUrl();
    env["ADDR"] = "127.0.0.1:" + std::to_string(test_support::FreePort());
    auto server = StartServer(env, dir.path());
    EXPECT_EQ(server->Wait(30s), 2);
    std::string out = server->Stderr();
    EXPECT_NE(out.find(c.expected_in_error), std::string::npos) << out;
    EXPECT_FALSE(std::regex_search(out, std::regex(R"(^\d{4}/\d{2}/\d{2} )"))) << out;
    EXPECT_EQ(out.find("listening on"), std::string::npos) << out;
  }
}

// A request held up in the database for longer than the shutdown allows: shutdown gives up after
// its 10 seconds, the process still says "bye" and exits with status 0. A second signal during
// the wait is absorbed: it neither kills the process nor cuts the wait short.
TEST(Lifecycle, ShutdownDeadlinePassesWhileARequestRuns) {
  uint16_t port = test_support::FreePort();
  std::string produto = test_support::UniqueName("lento");
  test_support::PgTestConnection pg;
  auto env = BaseEnv();
  env["DATABASE_URL"] = test_support::TestDatabaseUrl();
  env["ADDR"] = "127.0.0.1:" + std::to_string(port);
  auto server = StartServer(env);
  ASSERT_TRUE(test_support::WaitUntilServing(*server, port)) << server->Stderr();
  // Create the product's table, then hold a lock on it so the next form request waits.
  auto created = test_support::Fetch(
      port, "GET", "/nps/" + produto + "/00000000-0000-0000-0000-000000000000/form");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 404);
  pg.Query("BEGIN");
  pg.Query("LOCK TABLE nps_" + produto + " IN ACCESS EXCLUSIVE MODE");

  test_support::HttpConnection slow(port);
  ASSERT_TRUE(slow.Send(test_support::BuildRequest(
      "GET", "/nps/" + produto + "/00000000-0000-0000-0000-000000000000/form")));
  // Wait until the request is at the server, blocked on the lock.
  ASSERT_TRUE(Eventually([&] {
    return pg.Value("SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = 'nps_" +
                    produto + "'::regclass") != "0";
  }));

  server->Signal(SIGTERM);
  // The shutdown has begun once the listener is closed: new connections are refused.
  ASSERT_TRUE(Eventually([&] { return !test_support::Fetch(port, "GET", "/healthz"); }));
  server->Signal(SIGTERM);
  // The second one is delivered (no longer pending) and the process lives on, still waiting.
  ASSERT_TRUE(Eventually([&] { return !SignalPending(server->pid()); }));
  EXPECT_TRUE(test_support::StillRunning(*server));
  auto status = server->Wait(30s);
  pg.Query("ROLLBACK");
  EXPECT_EQ(status, 0);
  std::string out = server->Stderr();
  EXPECT_TRUE(HasLogLine(out, "shutdown: context deadline exceeded")) << out;
  EXPECT_TRUE(HasLogLine(out, "bye")) << out;
  EXPECT_LT(out.find("shutdown: context deadline exceeded"), out.find("bye"));
}

}  // namespace
