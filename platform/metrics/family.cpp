#include "platform/metrics/family.h"

#include <functional>

namespace platform::metrics::internal {

uint64_t HashLabelValues(std::span<const std::string_view> values) {
  // The library's string hash works on eight bytes at a step; combining value by value keeps
  // ("ab", "c") and ("a", "bc") apart.
  uint64_t hash = 0x9e3779b97f4a7c15ULL;
  for (std::string_view v : values) {
    hash = (hash ^ std::hash<std::string_view>{}(v)) * 0xff51afd7ed558ccdULL;
    hash ^= hash >> 32;
  }
  return hash;
}

void LabelArityError(size_t expected, size_t got) {
  std::fprintf(stderr, "metrics: %zu label values given for %zu label names\n", got, expected);
  std::fflush(stderr);
  std::abort();
}

}  // namespace platform::metrics::internal
