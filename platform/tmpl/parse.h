// The template language's lexer and parser.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/tmpl/funcs.h"
#include "platform/tmpl/node.h"

namespace platform::tmpl::detail {

// Parses `text` as the template `name`. Returns the tree of `name` first, then one tree per
// {{define}} or {{block}} in the text. Identifiers resolve against `funcs`, then the built-ins;
// `funcs` must outlive the trees (they point into it).
// Errors read "template: NAME:LINE: message".
Result<std::vector<std::unique_ptr<Tree>>> ParseTemplate(std::string_view name,
                                                         std::string_view text,
                                                         const FuncMap& funcs);

// Whether a parsed tree holds nothing but white space (such a body does not replace an
// existing template of the same name).
bool IsEmptyTree(const Tree& tree);

}  // namespace platform::tmpl::detail
