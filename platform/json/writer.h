// Compact JSON output (no white space between tokens).
//
// - A record with a field table (fields.h) is an object with its members in field order; a
//   member marked Omit::kWhenEmpty is left out when empty (empty text, false, zero, absent).
// - std::map<std::string, V> is an object with its keys in ascending byte order.
// - std::optional<T> is null when absent; bool is true/false; integers are decimal.
// - Texts are quoted with \" \\ \b \t \n \f \r; other bytes below 0x20 and < > & as \u00xx
//   (lower-case hex); U+2028 and U+2029 as \u2028 and \u2029; each byte that is not part of a
//   valid UTF-8 sequence as \ufffd; everything else, U+007F and non-ASCII included, as is.
//
// Thread safety: all functions are pure.
#pragma once

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "platform/json/fields.h"

namespace platform::json {

void AppendJson(std::string& out, std::string_view s);
void AppendJson(std::string& out, bool b);
void AppendJson(std::string& out, long long i);
void AppendJson(std::string& out, unsigned long long i);

inline void AppendJson(std::string& out, const std::string& s) {
  AppendJson(out, std::string_view(s));
}
// Without it a string literal would convert to bool.
inline void AppendJson(std::string& out, const char* s) { AppendJson(out, std::string_view(s)); }

template <std::integral I>
requires(!std::same_as<I, bool>) void AppendJson(std::string& out, I i) {
  if constexpr (std::is_signed_v<I>) {
    AppendJson(out, static_cast<long long>(i));
  } else {
    AppendJson(out, static_cast<unsigned long long>(i));
  }
}

template <class T>
void AppendJson(std::string& out, const std::optional<T>& v);
template <class V, class Compare>
void AppendJson(std::string& out, const std::map<std::string, V, Compare>& m);
template <Record T>
void AppendJson(std::string& out, const T& record);

template <class T>
void AppendJson(std::string& out, const std::optional<T>& v) {
  if (v) {
    AppendJson(out, *v);
  } else {
    out.append("null");
  }
}

template <class V, class Compare>
void AppendJson(std::string& out, const std::map<std::string, V, Compare>& m) {
  static_assert(
      std::is_same_v<Compare, std::less<std::string>> || std::is_same_v<Compare, std::less<>>,
      "keys are written in ascending byte order");
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : m) {
    if (!first) out.push_back(',');
    first = false;
    AppendJson(out, std::string_view(key));
    out.push_back(':');
    AppendJson(out, value);
  }
  out.push_back('}');
}

// Whether a member marked Omit::kWhenEmpty is left out.
template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;  // records are never empty
  }
}

template <Record T>
void AppendJson(std::string& out, const T& record) {
  out.push_back('{');
  bool first = true;
  auto member = [&](const auto& field) {
    const auto& value = record.*field.member;
    if (field.omit == Omit::kWhenEmpty && IsEmptyValue(value)) return;
    if (!first) out.push_back(',');
    first = false;
    AppendJson(out, field.name);
    out.push_back(':');
    AppendJson(out, value);
  };
  std::apply([&](const auto&... field) { (member(field), ...); }, Fields<T>::kList);
  out.push_back('}');
}

template <class T>
std::string ToJson(const T& value) {
  std::string out;
  AppendJson(out, value);
  return out;
}

}  // namespace platform::json
