// The long variants of load and fault tests: NPS_LONG_TESTS=1 selects them.
#pragma once

#include <cstdlib>
#include <string_view>

namespace test_support {

inline bool LongTests() {
  const char* value = std::getenv("NPS_LONG_TESTS");
  return value != nullptr && std::string_view(value) == "1";
}

// `normal` in the usual run, `long_run` with NPS_LONG_TESTS=1.
inline int Scaled(int normal, int long_run) { return LongTests() ? long_run : normal; }

}  // namespace test_support
