/*
 * Holds settings as a vector of pairs searched from the front, and supplies the text helpers used
 * around it. Set updates a key in place, so its first position is kept: a=1, b=2, a=3 leaves a=3,
 * b=2.
 */
#include "platform/pg/conn_settings.h"

#include <cstdlib>

#include "platform/text/url.h"

namespace platform::pg {

void Settings::Set(std::string key, std::string value) {
  // Only Set renames: Find and Take compare the key as given, so a lookup must ask for "dbname".
  if (key == "database") key = "dbname";
  for (auto& [k, v] : items_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  items_.emplace_back(std::move(key), std::move(value));
}

const std::string* Settings::Find(std::string_view key) const {
  for (const auto& [k, v] : items_) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::optional<std::string> Settings::Take(std::string_view key) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->first == key) {
      // The value is moved out first because erase destroys the pair; returning at once avoids
      // using the invalidated iterator.
      std::string value = std::move(it->second);
      items_.erase(it);
      return value;
    }
  }
  return std::nullopt;
}

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

bool IsSpace(char c) {
  // Comparing characters directly keeps the result independent of the locale.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::expected<std::string, std::string> PercentDecodeSetting(std::string_view s) {
  auto decoded = text::PercentDecode(s);
  if (!decoded) return std::unexpected("invalid percent-encoded token");
  if (decoded->find('\0') != std::string::npos && s.find("%00") != std::string_view::npos) {
    return std::unexpected("forbidden value %00 in percent-encoded value");
  }
  return std::move(*decoded);
}

}  // namespace platform::pg
