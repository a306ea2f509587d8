// The process-wide logger. Every line goes to standard error as
//   YYYY/MM/DD HH:MM:SS message
// in the process's local time zone, with no level and no prefix. A line is written with one
// write(2), so lines from different threads never interleave.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform::log {

// Writes one line. A trailing line feed in `message` is not doubled.
void Print(std::string_view message);

// The line exactly as Print would write it at the given time (seconds since the epoch).
std::string FormatLine(std::string_view message, long long unix_seconds);

}  // namespace platform::log
