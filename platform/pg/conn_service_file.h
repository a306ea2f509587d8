// Connection service files: [name] sections of key=value lines, # comments.
#pragma once

#include <string>

#include "platform/pg/conn_settings.h"

namespace platform::pg {

// Applies the section `service` of the file at `path` for every key that `s` does not set
// itself ("database" read as dbname, "service" ignored). Fails when the file cannot be read,
// a line of the section has no '=', or the section does not exist.
Syntax ApplyServiceFile(const std::string& path, const std::string& service, Settings& s);

}  // namespace platform::pg
