/*
 * Reads the SQLSTATE back out of an error's text and classifies errors by it.
 */
#include "platform/pg/errors.h"

namespace platform::pg {

std::string SqlState(const Error& error) {
  constexpr std::string_view kMarker = "(SQLSTATE ";
  std::string_view text = error.message();
  size_t at = text.rfind(kMarker);
  if (at == std::string_view::npos) return "";
  std::string_view code = text.substr(at + kMarker.size());
  // Five characters and a closing parenthesis must follow the marker; a code cut short counts as
  // none.
  if (code.size() < 6 || code[5] != ')') return "";
  return std::string(code.substr(0, 5));
}

bool IsConcurrentCreation(const Error& error) {
  std::string state = SqlState(error);
  return state == "23505" || state == "42P07" || state == "42710";
}

}  // namespace platform::pg
