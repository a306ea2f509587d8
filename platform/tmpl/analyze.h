// The contextual escaper: works out the context of every action of a template and its callees
// and attaches the escapers for it, on copies of the parsed trees (one per template and start
// context), leaving the parsed trees untouched.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/tmpl/html_context.h"
#include "platform/tmpl/node.h"

namespace platform::tmpl::detail {

using TreeMap = std::map<std::string, std::unique_ptr<Tree>, std::less<>>;

struct Derived {
  std::unique_ptr<Tree> tree;
  Context end;  // the context its output ends in
};
// Keyed by template name and start context.
using DerivedMap = std::map<std::string, Derived, std::less<>>;

// Escapes the template `name` of `parsed` for output that starts and ends in HTML text. On
// success returns the escaped tree, owned by `escaped`, which also receives the derived trees
// of its callees; on failure `escaped` is unchanged. Errors read "template: NAME:LINE: ...".
// The returned trees never change again and are safe to execute from any thread.
// REQUIRES: `name` is in `parsed`; the caller serialises calls on the same `escaped`.
Result<const Tree*> EscapeTemplate(std::string_view name, const TreeMap& parsed,
                                   DerivedMap& escaped);

}  // namespace platform::tmpl::detail
