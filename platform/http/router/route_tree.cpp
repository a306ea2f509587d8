/*
 * Parses route patterns into segments, stores them as a tree of segments, and finds the route for
 * a path and method. Insert walks or grows one branch per pattern and fills a slot per method at
 * its end. Find resets the Match and lets Search descend recursively, pushing captured values as
 * it goes and popping them when a branch fails. The methods seen on failed branches are kept, so
 * the caller can tell a wrong method from an unknown path.
 */
#include "platform/http/router/route_tree.h"

#include <expected>

namespace platform::http::routing {
namespace {

// Must keep the order of the Method enum: ParseMethod and MethodName convert between index and
// enumerator by a cast.
constexpr std::array<std::string_view, kMethodCount> kMethodNames = {
    "CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"};

using Slots = std::array<const Route*, kMethodCount>;

bool AnySet(const Slots& slots) {
  for (const Route* r : slots) {
    if (r != nullptr) return true;
  }
  return false;
}

bool ValidParamName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c == '{' || c == '}' || c == '*' || c == '/') return false;
  }
  return true;
}

}  // namespace

std::optional<Method> ParseMethod(std::string_view name) {
  for (size_t i = 0; i < kMethodCount; ++i) {
    if (kMethodNames[i] == name) return static_cast<Method>(i);
  }
  return std::nullopt;
}

std::string_view MethodName(Method method) { return kMethodNames[static_cast<size_t>(method)]; }

std::expected<std::vector<Segment>, std::string> ParsePattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') {
    return std::unexpected("pattern must begin with \"/\"");
  }
  std::vector<Segment> segments;
  size_t params = 0;
  size_t pos = 0;
  while (pos < pattern.size()) {
    size_t start = pos + 1;
    size_t stop = pattern.find('/', start);
    if (stop == std::string_view::npos) stop = pattern.size();
    // A trailing "/" yields a last, empty fixed segment, so "/a/" parses as "a" and "" and differs
    // in shape from "/a".
    std::string_view text = pattern.substr(start, stop - start);
    if (!segments.empty() && segments.back().kind == Segment::Kind::kRest) {
      return std::unexpected("\"*\" must be the last segment");
    }
    if (text == "*") {
      segments.push_back({Segment::Kind::kRest, ""});
      ++params;
    } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
      std::string_view name = text.substr(1, text.size() - 2);
      // "{}" fails here on its empty name, and "{a}{b}" on the braces inside "a}{b".
      if (!ValidParamName(name))
        return std::unexpected("bad parameter name in \"" + std::string(text) + "\"");
      for (const Segment& s : segments) {
        if (s.kind == Segment::Kind::kParam && s.text == name) {
          return std::unexpected("parameter {" + std::string(name) + "} appears twice");
        }
      }
      segments.push_back({Segment::Kind::kParam, std::string(name)});
      ++params;
    } else if (text.find_first_of("{}*") != std::string_view::npos) {
      return std::unexpected("segment \"" + std::string(text) +
                             "\" mixes text with \"{\", \"}\" or \"*\"");
    } else {
      segments.push_back({Segment::Kind::kFixed, std::string(text)});
    }
    pos = stop;
  }
  if (params > kMaxParams) return std::unexpected("too many parameters");
  return segments;
}

// One position in the tree. Parameter names are not kept, and all parameters at a position share
// the one `param` child, so "/a/{x}" and "/a/{y}" are the same shape.
struct RouteTree::Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> fixed;
  std::unique_ptr<Node> param;
  Slots end{};   // routes for a path that ends at this node
  Slots rest{};  // "*" routes: any text (even none) after the "/" that follows this node

  bool Search(std::string_view path, size_t pos, Method method, Match& out) const;
  static bool Take(const Slots& slots, Method method, Match& out);
};

bool RouteTree::Node::Take(const Slots& slots, Method method, Match& out) {
  if (const Route* route = slots[static_cast<size_t>(method)]) {
    out.route = route;
    return true;
  }
  // No route for this method: note the methods that have one, adding to what other branches found.
  // With GET on "/a" and POST on "/{x}", a DELETE of "/a" ends with both bits set.
  for (size_t i = 0; i < kMethodCount; ++i) {
    if (slots[i] != nullptr) {
      out.path_matched = true;
      out.allowed |= static_cast<uint16_t>(1u << i);
    }
  }
  return false;
}

// `pos` is the end of `path` or the index of the "/" that opens the next segment.
bool RouteTree::Node::Search(std::string_view path, size_t pos, Method method, Match& out) const {
  if (pos == path.size()) return Take(end, method, out);
  size_t start = pos + 1;
  size_t stop = path.find('/', start);
  if (stop == std::string_view::npos) stop = path.size();
  std::string_view segment = path.substr(start, stop - start);

  for (const auto& [text, child] : fixed) {
    if (text == segment && child->Search(path, stop, method, out)) return true;
  }
  // A parameter may be empty only when a "/" follows it.
  bool param_fits = !segment.empty() || stop < path.size();
  if (param && param_fits) {
    size_t mark = out.value_count;
    out.values[out.value_count++] = {segment.data(), segment.size()};
    if (param->Search(path, stop, method, out)) return true;
    // Without this, a "*" value captured below would follow one from the failed branch and be
    // paired with the wrong name.
    out.value_count = mark;
  }
  if (AnySet(rest)) {
    out.values[out.value_count++] = {path.data() + start, path.size() - start};
    if (Take(rest, method, out)) return true;
    --out.value_count;
  }
  return false;
}

RouteTree::RouteTree() : root_(std::make_unique<Node>()) {}
RouteTree::~RouteTree() = default;
RouteTree::RouteTree(RouteTree&&) noexcept = default;
RouteTree& RouteTree::operator=(RouteTree&&) noexcept = default;

bool RouteTree::Insert(Method method, const std::vector<Segment>& segments, const Route* route) {
  Node* node = root_.get();
  Slots* slots = &node->end;
  for (const Segment& s : segments) {
    switch (s.kind) {
      case Segment::Kind::kFixed: {
        Node* next = nullptr;
        for (auto& [text, child] : node->fixed) {
          if (text == s.text) next = child.get();
        }
        if (next == nullptr) {
          node->fixed.emplace_back(s.text, std::make_unique<Node>());
          next = node->fixed.back().second.get();
        }
        node = next;
        slots = &node->end;
        break;
      }
      case Segment::Kind::kParam:
        if (!node->param) node->param = std::make_unique<Node>();
        node = node->param.get();
        slots = &node->end;
        break;
      case Segment::Kind::kRest:
        // The node stays the same: a "*" adds no level, only a slot on the node before it.
        slots = &node->rest;
        break;
    }
  }
  const Route*& slot = (*slots)[static_cast<size_t>(method)];
  // A taken slot means every node on the way already existed, so a refusal has added nothing.
  if (slot != nullptr) return false;
  slot = route;
  return true;
}

void RouteTree::Find(std::string_view path, Method method, Match& out) const {
  out.route = nullptr;
  out.path_matched = false;
  out.value_count = 0;
  out.allowed = 0;
  // Search steps over the byte at `pos` without looking at it, so the leading "/" is checked here.
  if (path.empty() || path.front() != '/') return;
  root_->Search(path, 0, method, out);
}

}  // namespace platform::http::routing
