// HTTP header fields: an ordered list of (name, value) pairs. Names compare without regard to
// ASCII case; order and repeated names are kept as received or added.
//
// Clear keeps the fields' storage: a Headers object that serves one request after another on a
// connection fills the same strings again, so the fields of a typical request or reply (the four
// CORS fields, say, whose names are longer than a short-string buffer) cost no allocation once
// the connection has served its first request. ReleaseLarge gives back what a large field took.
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
  // Removes every field; their storage is kept for the next fields.
  void Clear() { used_ = 0; }
  // Clear, and frees the kept storage when it holds `large` bytes or more.
  void ReleaseLarge(size_t large);

  bool empty() const { return used_ == 0; }
  size_t size() const { return used_; }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.begin() + Used(); }

 private:
  using Iterator = std::vector<Field>::iterator;
  std::ptrdiff_t Used() const { return static_cast<std::ptrdiff_t>(used_); }
  Iterator Find(Iterator from, std::string_view name);
  // Moves the fields named `name` in [from, end()) past end(), keeping the others' order.
  void RemoveFrom(Iterator from, std::string_view name);

  // fields_[0, used_) are the fields; the rest are kept for their storage.
  std::vector<Field> fields_;
  size_t used_ = 0;
};

}  // namespace platform::http
