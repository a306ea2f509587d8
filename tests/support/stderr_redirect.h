// Standard error (descriptor 2) pointed elsewhere for a while: how tests read what the process
// logs, without a hook in the logger. Header-only.
//
// Thread safety: construct and destroy it on one thread; while it lives, every thread's writes
// to standard error go to the new target.
#pragma once

#include <unistd.h>

namespace test_support {

class StderrRedirect {
 public:
  // Points descriptor 2 at `fd` (which the caller keeps open while this lives).
  explicit StderrRedirect(int fd) : saved_(::dup(2)) { ::dup2(fd, 2); }
  // Puts the previous standard error back.
  ~StderrRedirect() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  StderrRedirect(const StderrRedirect&) = delete;
  StderrRedirect& operator=(const StderrRedirect&) = delete;

 private:
  int saved_;
};

}  // namespace test_support
