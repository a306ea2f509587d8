// The .env parser on arbitrary files: it must never crash, and what it accepts must be keys of
// letters, digits, '_' and '.' with values free of NUL bytes, the same on every run.
//
// fuzz-link: platform_text
#include <cstdint>
#include <string_view>

#include "platform/text/dotenv.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

bool IsKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto vars = platform::text::ParseDotenv(input);
  auto again = platform::text::ParseDotenv(input);
  Check(vars.has_value() == again.has_value());
  if (!vars) return 0;
  Check(*vars == *again);
  for (const auto& [key, value] : *vars) {
    Check(IsKey(key));
    Check(value.find('\0') == std::string::npos);
  }
  return 0;
}
