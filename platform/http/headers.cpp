/*
 * Finds and edits header fields by scanning fields_ from the front and comparing names with
 * EqualsIgnoreCase. Add appends without looking for the name, so a name can repeat; Get then
 * answers with the first match, Values with all of them, and Set reduces them to one. The views
 * that Get and Values return point into the stored strings, so a later change to the fields can
 * invalidate them.
 */
#include "platform/http/headers.h"

#include <algorithm>

#include "platform/text/ascii.h"

namespace platform::http {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (text::AsciiToLower(a[i]) != text::AsciiToLower(b[i])) return false;
  }
  return true;
}

// A field with an empty value gives the same result as a missing one; Has tells the two apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (EqualsIgnoreCase(n, name)) out.push_back(v);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(name, value);
    return;
  }
  // The first match keeps its place and the later ones go: A:1, B:2, a:3 after setting A to 9 is
  // A:9, B:2.
  it->second.assign(value);
  fields_.erase(std::remove_if(std::next(it), fields_.end(),
                               [&](const Field& f) { return EqualsIgnoreCase(f.first, name); }),
                fields_.end());
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(name, value);
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return EqualsIgnoreCase(f.first, name); }),
                fields_.end());
}

}  // namespace platform::http
