// The pieces that the connection-string readers share (URI, keyword/value, service file,
// masking): the settings being built, the syntax-error type and small text helpers. Internal to
// the connection-string parser; callers use config.h.
//
// Thread safety: Settings is a plain value; the functions are pure apart from Env.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/pg/config.h"

namespace platform::pg {

// A parse failure of the string itself; ParseConfig quotes it with the masked string.
using Syntax = std::expected<void, std::string>;

// Ordered settings where a later key replaces an earlier one, as libpq does. "database" is
// stored as its synonym "dbname".
class Settings {
 public:
  void Set(std::string key, std::string value);
  // The value of `key`; nullptr when not set.
  const std::string* Find(std::string_view key) const;
  // Removes `key` and returns its value, if present.
  std::optional<std::string> Take(std::string_view key);
  KeyValues& items() { return items_; }

 private:
  KeyValues items_;
};

// The value of environment variable `name`; an empty variable counts as unset.
std::optional<std::string> Env(const char* name);

// The white space that separates keyword/value pairs: ASCII space, tab, CR, LF, FF, VT.
bool IsSpace(char c);

// `s` without leading and trailing IsSpace characters.
std::string Trim(std::string_view s);

// text::PercentDecode for a connection string: fails for a malformed escape and for %00, which
// no setting may hold.
std::expected<std::string, std::string> PercentDecodeSetting(std::string_view s);

}  // namespace platform::pg
