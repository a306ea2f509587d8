#include "platform/metrics/family.h"

namespace platform::metrics::internal {

uint64_t HashLabelValues(std::span<const std::string_view> values) {
  // FNV-1a over the values, each followed by a 0xff byte (never part of UTF-8) so that
  // ("ab", "c") and ("a", "bc") differ.
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (std::string_view v : values) {
    for (unsigned char c : v) {
      hash ^= c;
      hash *= 0x100000001b3ULL;
    }
    hash ^= 0xff;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

void LabelArityError(size_t expected, size_t got) {
  std::fprintf(stderr, "metrics: %zu label values given for %zu label names\n", got, expected);
  std::fflush(stderr);
  std::abort();
}

}  // namespace platform::metrics::internal
