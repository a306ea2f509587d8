// Reading PostgreSQL's text output of one-dimensional arrays ("{a,\"b c\",NULL}").
//
// The pool hands back one row per statement, so statements that yield a list (one entry per
// week, per tenant, per table) aggregate it into arrays of one row; these functions turn the
// arrays back into values.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace reports {

// The elements of a one-dimensional array of the default ',' delimiter: quoted elements have
// their backslash escapes resolved, an unquoted NULL is nullopt, the text "{}" is no element.
// Fails with `malformed array "<text>"` for anything else (nested arrays included).
platform::Result<std::vector<std::optional<std::string>>> ParseTextArray(std::string_view text);

// An array of integers without NULL elements. Fails for a NULL or non-integer element.
platform::Result<std::vector<int64_t>> ParseIntArray(std::string_view text);

}  // namespace reports
