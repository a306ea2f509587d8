// The keyword/value form of connection strings: key = value pairs separated by white space; a
// value is single-quoted or ends at white space, and a backslash escapes the next character.
#pragma once

#include <string_view>

#include "platform/pg/conn_settings.h"

namespace platform::pg {

// Reads the pairs of `s` into `out`, in order (a later key replaces an earlier one).
Syntax ParseKeywordValue(std::string_view s, Settings& out);

}  // namespace platform::pg
