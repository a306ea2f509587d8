// Reading a metrics scrape (the Prometheus text format) in tests.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace test_support {

// The value of the sample line that starts with `series` (name and labels exactly as exposed)
// and a space, or nullopt.
inline std::optional<double> Sample(const std::string& exposition, const std::string& series) {
  size_t at = 0;
  const std::string head = series + " ";
  while ((at = exposition.find(head, at)) != std::string::npos) {
    if (at == 0 || exposition[at - 1] == '\n') {
      return std::strtod(exposition.c_str() + at + head.size(), nullptr);
    }
    at += head.size();
  }
  return std::nullopt;
}

}  // namespace test_support
