// The URI form of connection strings: postgres[ql]://[user[:password]@][host[:port],...][/db]
// [?key=value&...], every part percent-decoded.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/pg/conn_settings.h"

namespace platform::pg {

// Whether `s` is written in the URI form (by its scheme).
bool IsUri(std::string_view s);

// Where the user information of the text after "://" ends: at the last '@' before the query,
// so that a password written with a raw '/' or '@' still parses (and is still masked); npos
// when there is none.
size_t UserInfoEnd(std::string_view after_scheme);

// Reads the URI `s` (REQUIRES: IsUri(s)) into `out`: user, password, host and port (comma
// lists), dbname, then the query's pairs in order.
Syntax ParseUri(std::string_view s, Settings& out);

}  // namespace platform::pg
