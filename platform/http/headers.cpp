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

Headers::Iterator Headers::Find(Iterator from, std::string_view name) {
  return std::find_if(from, fields_.begin() + Used(),
                      [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

void Headers::RemoveFrom(Iterator from, std::string_view name) {
  // stable_partition rather than remove_if, so that the removed fields keep their strings.
  auto kept = std::stable_partition(from, fields_.begin() + Used(), [&](const Field& f) {
    return !EqualsIgnoreCase(f.first, name);
  });
  used_ = static_cast<size_t>(kept - fields_.begin());
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : *this) {
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(begin(), end(),
                     [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : *this) {
    if (EqualsIgnoreCase(n, name)) out.push_back(v);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  auto it = Find(fields_.begin(), name);
  if (it == fields_.begin() + Used()) {
    Add(name, value);
    return;
  }
  it->second.assign(value);
  RemoveFrom(std::next(it), name);
}

void Headers::Add(std::string_view name, std::string_view value) {
  if (used_ == fields_.size()) {
    fields_.emplace_back(name, value);
  } else {
    fields_[used_].first.assign(name);
    fields_[used_].second.assign(value);
  }
  ++used_;
}

void Headers::Del(std::string_view name) { RemoveFrom(fields_.begin(), name); }

void Headers::ReleaseLarge(size_t large) {
  used_ = 0;
  size_t kept = 0;
  for (const Field& f : fields_) kept += f.first.capacity() + f.second.capacity();
  // Many small fields count together: an idle connection keeps at most `large` bytes of them.
  if (kept >= large) std::vector<Field>().swap(fields_);
}

}  // namespace platform::http
