// The pgbench scripts of the database limit, as scripts/bench writes and runs them: written from
// the service's statements, with the table script at each marker, every scenario runs against a
// real database without an error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/pg.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPgBin = "/usr/lib/postgresql/15/bin/";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `args` to its end; its exit status, with standard error for the failure message.
int RunToEnd(std::vector<std::string> args, std::string* err) {
  test_support::ProcessOptions options;
  options.args = std::move(args);
  options.env = test_support::CurrentEnvironment();
  test_support::ChildProcess child(std::move(options));
  int status = child.Wait(120s).value_or(-1);
  *err = child.Stderr();
  return status;
}

TEST(PgbenchScripts, EveryScenarioRunsWithAndWithoutTheTableScript) {
  test_support::ScratchDatabase db("nps_pgbench");
  test_support::PgTestConnection pg(db.url());
  pg.Query("CREATE EXTENSION IF NOT EXISTS pgcrypto");

  fs::path out = fs::temp_directory_path() / test_support::UniqueName("nps-pgbench");
  fs::create_directories(out);
  std::string err;
  ASSERT_EQ(RunToEnd({NPS_PGBENCH_SCRIPTS, "bench/pgbench", out.string()}, &err), 0) << err;
  const std::string table_script = ReadFile(out / "table_script.sql");

  // The table and the seeded rows, as scripts/bench makes them (with psql).
  std::string plain_script = table_script;
  for (size_t at; (at = plain_script.find("\\;")) != std::string::npos;)
    plain_script.replace(at, 2, ";");
  std::ofstream(out / "table.sql") << plain_script;
  for (const std::vector<std::string>& psql :
       {std::vector<std::string>{kPgBin + "psql", "-qAt", "-v", "ON_ERROR_STOP=1", "-f",
                                 (out / "table.sql").string(), db.url()},
        std::vector<std::string>{kPgBin + "psql", "-qAt", "-v", "ON_ERROR_STOP=1", "-v", "ids=3",
                                 "-v", "users=3", "-f", "bench/pgbench/seed.sql", db.url()}}) {
    ASSERT_EQ(RunToEnd(psql, &err), 0) << err;
  }

  for (const char* name : {"grant", "refuse", "form", "patch", "cycle"}) {
    for (bool with_script : {true, false}) {
      SCOPED_TRACE(std::string(name) + (with_script ? " with the table script" : " without it"));
      std::istringstream lines(ReadFile(out / (std::string(name) + ".sql")));
      std::string script;
      for (std::string line; std::getline(lines, line);) {
        if (line == "--@table-script") {
          if (with_script) script += table_script;
          continue;
        }
        ASSERT_FALSE(line.starts_with("--@")) << line;
        script += line + "\n";
      }
      fs::path file = out / (std::string(name) + (with_script ? "-script" : "-noscript") + ".sql");
      std::ofstream(file) << script;
      // pgbench exits with 2 when a statement of the script fails.
      EXPECT_EQ(RunToEnd({kPgBin + "pgbench", "-n", "-M", "simple", "-c", "2", "-t", "3", "-D",
                          "run=test", "-D", "n=0", "-D", "ids=3", "-D", "users=3", "-f",
                          file.string(), db.url()},
                         &err),
                0)
          << err;
    }
  }
  fs::remove_all(out);
}

}  // namespace
