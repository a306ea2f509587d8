// Where the tools' results go: stdout for data (pipes and redirections included), files for
// documents, stderr for messages.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/base/error.h"

namespace reports {

// Writes all of `data` to stdout and flushes; fails with the system's reason (a closed pipe, a
// full disk).
platform::Status WriteStdout(std::string_view data);

// Writes `data` to a new file beside `path` and renames it over `path`, so that a failure never
// leaves a half-written document. Fails with "write <path>: <reason>".
platform::Status WriteFileAtomically(const std::filesystem::path& path, std::string_view data);

// "<tool>: <message>" and a line feed on stderr.
void PrintError(std::string_view tool, std::string_view message);

}  // namespace reports
