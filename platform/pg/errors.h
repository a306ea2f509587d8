// Errors from the server keep their SQLSTATE at the end of the text,
//   ERROR: relation "x" does not exist (SQLSTATE 42P01)
// so that wrapping them with prefixes never hides it.
#pragma once

#include <string>

#include "platform/base/error.h"

namespace platform::pg {

// The five-character SQLSTATE of a server error (also after Wrap), or "" for any other error.
std::string SqlState(const Error& error);

// Whether `error` is one of the errors PostgreSQL reports when two sessions create the same
// object at once (unique_violation on a catalog, duplicate_table, duplicate_object): the creation
// by the other session won, and running the same IF NOT EXISTS statement again succeeds.
bool IsConcurrentCreation(const Error& error);

}  // namespace platform::pg
