// Calendar dates as the tools take them on the command line: YYYY-MM-DD.
//
// Thread safety: pure functions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace reports {

// Exactly four digits, '-', two digits, '-', two digits, naming a day of the Gregorian
// calendar (2024-02-29 is one, 2023-02-29 is not). Fails with
// `invalid date "<text>" (want YYYY-MM-DD)`.
platform::Result<std::chrono::year_month_day> ParseDate(std::string_view text);

// The date as YYYY-MM-DD. REQUIRES: date.ok() and a year from 0 to 9999.
std::string FormatDate(std::chrono::year_month_day date);

}  // namespace reports
