// Runs a program (normally the real server binary) as a child process for tests: environment
// and working directory of the test's choosing, standard error captured line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

struct ProcessOptions {
  std::vector<std::string> args;           // args[0] is the program
  std::map<std::string, std::string> env;  // the whole environment of the child
  std::string cwd;                         // empty: the test's working directory
  std::string stdout_path;  // empty: standard output goes to /dev/null; else to this new file
};

class ChildProcess {
 public:
  explicit ChildProcess(ProcessOptions options);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until a line of standard error contains `text`; false on time-out or exit.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);
  // Everything written to standard error so far.
  std::string Stderr() const;
  void Signal(int sig);
  // The exit status (or 128 + signal), or nullopt when the child still runs after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  void ReadLoop(int fd);
  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string stderr_;
  bool eof_ = false;
  std::thread reader_;
};

// The environment of this process as a map, for tests that start from it and change a few keys.
std::map<std::string, std::string> CurrentEnvironment();

}  // namespace test_support
