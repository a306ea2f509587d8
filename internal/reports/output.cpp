/*
 * Delivers results to stdout or a file, and messages to stderr, reporting failed writes as a
 * Status with the system's reason.
 */
#include "internal/reports/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace reports {

platform::Status WriteStdout(std::string_view data) {
  // fwrite may only fill the buffer, so an error can first show up in fflush.
  if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size() || std::fflush(stdout) != 0) {
    return platform::Fail(std::string("write stdout: ") + std::strerror(errno));
  }
  return {};
}

platform::Status WriteFileAtomically(const std::filesystem::path& path, std::string_view data) {
  const std::string target = path.string();
  // Being in the target's directory keeps the rename within one directory.
  const std::string temporary = target + ".tmp";
  // Takes the error as a number because std::remove may change errno.
  auto failed = [&](int error) {
    std::remove(temporary.c_str());
    return platform::Fail("write " + target + ": " + std::strerror(error));
  };
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) return platform::Fail("write " + target + ": " + std::strerror(errno));
  const bool written = std::fwrite(data.data(), 1, data.size(), file) == data.size();
  // Saved before fclose, which can overwrite errno. fclose itself can fail after a good fwrite, as
  // it flushes what is still buffered.
  const int write_error = errno;
  if (std::fclose(file) != 0 || !written) return failed(written ? errno : write_error);
  if (std::rename(temporary.c_str(), target.c_str()) != 0) return failed(errno);
  return {};
}

void PrintError(std::string_view tool, std::string_view message) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(tool.size()), tool.data(),
               static_cast<int>(message.size()), message.data());
}

}  // namespace reports
