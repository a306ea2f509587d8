// HTTP header fields: an ordered list of (name, value) pairs. Names compare without regard to
// ASCII case; order and repeated names are kept as received or added.
//
// Thread safety: none; a Headers object belongs to one request or reply.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// True when `a` and `b` are equal ignoring ASCII letter case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or the empty text when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  // Replaces every field named `name` with one field holding `value`.
  void Set(std::string_view name, std::string_view value);
  // Appends one more field.
  void Add(std::string_view name, std::string_view value);
  // Removes every field named `name`.
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace platform::http
