/*
 * Formats a time point as UTC text by splitting it into whole seconds for gmtime_r and a
 * microsecond remainder.
 */
#include "platform/text/utc_time.h"

#include <cstdio>
#include <ctime>

namespace platform::text {

void AppendUtcMicros(std::string& out, std::chrono::system_clock::time_point t) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  long fraction = static_cast<long>(micros % 1000000);
  // Division truncates toward zero, so one microsecond before 1970 gives second 0 and remainder
  // -1; borrowing a second makes that -1 and 999999, printed as 23:59:59.999999.
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
  out.append(buf, static_cast<size_t>(n));
}

std::string UtcMicros(std::chrono::system_clock::time_point t) {
  std::string out;
  AppendUtcMicros(out, t);
  return out;
}

}  // namespace platform::text
