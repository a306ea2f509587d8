// The route table as the router matches it: a tree of path segments built at set-up and only
// read afterwards. Internal to the router.
//
// Thread safety: Find may run on any number of threads at once once insertion is over.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/handler.h"

namespace platform::http::routing {

// The methods a router knows, in the order Allow lines are written.
enum class Method : uint8_t {
  kConnect,
  kDelete,
  kGet,
  kHead,
  kOptions,
  kPatch,
  kPost,
  kPut,
  kTrace
};
inline constexpr size_t kMethodCount = 9;

// The method named exactly `name` (upper case only), or nullopt.
std::optional<Method> ParseMethod(std::string_view name);
std::string_view MethodName(Method method);

// Most path parameters one pattern may hold ("*" counts as one).
inline constexpr size_t kMaxParams = 16;

// One parsed pattern segment.
struct Segment {
  enum class Kind { kFixed, kParam, kRest };
  Kind kind;
  std::string text;  // the fixed text, or the parameter name; empty for kRest
};

// The segments of `pattern`, or an error text saying why it is not a valid pattern. A pattern
// starts with "/"; each "/"-separated segment is fixed text, "{name}", or (last only) "*".
std::expected<std::vector<Segment>, std::string> ParsePattern(std::string_view pattern);

// What a match hands to the handler.
struct Route {
  Handler handler;
  // Names for the matched values, in pattern order. A value beyond the names is dropped (a
  // mounted group does not expose the rest of the path as a parameter).
  std::vector<std::string> param_names;
  // The full pattern, group prefixes included, recorded on the request; empty for a mounted
  // group (the group records its own route's).
  std::string pattern;
};

struct Match {
  const Route* route = nullptr;  // set when a route matches path and method
  bool path_matched = false;     // some route matched the path, whatever the method
  size_t value_count = 0;
  uint16_t allowed = 0;  // bit per Method registered on the matching paths
  // The matched values, [0, value_count) in pattern order. Left uninitialised beyond that:
  // matching is on every request's path.
  struct Value {
    const char* data;
    size_t size;
    std::string_view view() const { return {data, size}; }
  };
  std::array<Value, kMaxParams> values;
};

class RouteTree {
 public:
  RouteTree();
  ~RouteTree();
  RouteTree(RouteTree&&) noexcept;
  RouteTree& operator=(RouteTree&&) noexcept;

  // Registers `route` for `method` at `segments`. Returns false, changing nothing, when that
  // method already has a route of the same shape. `route` must outlive the tree.
  bool Insert(Method method, const std::vector<Segment>& segments, const Route* route);

  // Matches `path` for `method`. Fixed segments are tried before a parameter, and a parameter
  // before a "*" rest, backtracking when the rest of the path (or the method) fails. Allocates
  // nothing; the views in `out` refer into `path`.
  void Find(std::string_view path, Method method, Match& out) const;

 private:
  struct Node;
  std::unique_ptr<Node> root_;
};

}  // namespace platform::http::routing
