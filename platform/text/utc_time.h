// An instant written in UTC with microseconds, the form the access log and the JSON replies use:
// "2024-05-01T12:34:56.789012Z". Instants before 1970 are written correctly too (the fraction is
// never negative).
//
// Thread safety: pure functions.
#pragma once

#include <chrono>
#include <string>

namespace platform::text {

void AppendUtcMicros(std::string& out, std::chrono::system_clock::time_point t);
std::string UtcMicros(std::chrono::system_clock::time_point t);

}  // namespace platform::text
