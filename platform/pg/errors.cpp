#include "platform/pg/errors.h"

namespace platform::pg {

std::string SqlState(const Error& error) {
  constexpr std::string_view kMarker = "(SQLSTATE ";
  std::string_view text = error.message();
  size_t at = text.rfind(kMarker);
  if (at == std::string_view::npos) return "";
  std::string_view code = text.substr(at + kMarker.size());
  if (code.size() < 6 || code[5] != ')') return "";
  return std::string(code.substr(0, 5));
}

}  // namespace platform::pg
