// Reading and changing the keys file on disk (see keys.h for its format).
//
// Changes are written to a new file beside it and renamed over it, so a reader (the server
// polling it) sees either the old file or the new one, never half of one. A file created here
// gets mode 0600; a file that existed keeps its mode and, where the process may, its owner.
// Two writers at the same moment are not serialised: the last rename wins.
#pragma once

#include <string>
#include <string_view>

#include "internal/painel/keys.h"
#include "platform/base/error.h"

namespace painel {

// The whole file. Fails with "read <path>: <reason>".
platform::Result<std::string> ReadKeysFile(const std::string& path);

// Adds `key`'s line at the end of the file, creating the file when it does not exist. Fails
// when the file does not parse (its error), when the name is taken ("a key named N exists"), or
// with the system's reason.
platform::Status AddKeyToFile(const std::string& path, const AccessKey& key);

// Removes the line of the key named `nome`, comments and other lines kept as they were. Fails
// with "no key named N" when there is none.
platform::Status RevokeKeyInFile(const std::string& path, std::string_view nome);

}  // namespace painel
