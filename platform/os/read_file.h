// Reading a whole file: the one way in this tree to load a configuration file, a template or a
// /proc entry into memory.
//
// Thread safety: may be called from any thread.
#pragma once

#include <optional>
#include <string>

#include "platform/base/error.h"

namespace platform::os {

// The whole content of the regular file at `path`, read to its end (short reads and EINTR
// handled). Anything else fails: a directory, and a FIFO, socket or device, whose read could
// wait or never end (the open does not wait for a FIFO's writer). The error is the system's
// reason alone ("No such file or directory", "Is a directory", "not a regular file"): callers
// add the path and what they were doing.
Result<std::string> ReadFile(const std::string& path);

// The same, but a file that does not exist is nullopt rather than an error.
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

}  // namespace platform::os
