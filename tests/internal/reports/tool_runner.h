// Runs one of the command-line tools as a child process and collects what it printed: its
// exit status, stdout and stderr. The child runs in an empty temporary directory (so no .env
// of the repository leaks in) with DATABASE_URL set to the test database unless told otherwise.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/pg.h"
#include "tests/support/process.h"

namespace tools_test {

struct ToolResult {
  int status = -1;
  std::string out;
  std::string err;
};

struct ToolRun {
  std::string binary;
  std::vector<std::string> args;
  // nullopt: no DATABASE_URL at all.
  std::optional<std::string> database_url = test_support::TestDatabaseUrl();
  // Written to .env in the child's working directory when set.
  std::optional<std::string> dotenv = std::nullopt;
};

inline std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline ToolResult RunTool(const ToolRun& run) {
  char dir_template[] = "/tmp/nps-tool-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (dir == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return {};
  }
  const std::filesystem::path cwd(dir);
  const std::filesystem::path out_path = cwd / "stdout";
  if (run.dotenv) std::ofstream(cwd / ".env") << *run.dotenv;

  test_support::ProcessOptions options;
  // The child's stdout goes to a file through the shell, which then becomes the tool itself.
  options.args = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$NPS_TOOL_STDOUT\"", run.binary};
  options.args.insert(options.args.end(), run.args.begin(), run.args.end());
  options.env = test_support::CurrentEnvironment();
  options.env.erase("DATABASE_URL");
  if (run.database_url) options.env["DATABASE_URL"] = *run.database_url;
  options.env["NPS_TOOL_STDOUT"] = out_path.string();
  options.cwd = cwd.string();

  ToolResult result;
  {
    test_support::ChildProcess child(std::move(options));
    auto status = child.Wait(std::chrono::seconds(120));
    EXPECT_TRUE(status.has_value()) << run.binary << " did not finish";
    result.status = status.value_or(-1);
    result.err = child.Stderr();
  }
  result.out = ReadWhole(out_path);
  std::filesystem::remove_all(cwd);
  return result;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace tools_test
