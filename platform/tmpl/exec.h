// Runs an escaped tree against a data value, writing to a sink as it goes.
#pragma once

#include "platform/base/error.h"
#include "platform/tmpl/node.h"
#include "platform/tmpl/sink.h"
#include "platform/tmpl/value.h"

namespace platform::tmpl::detail {

// REQUIRES: `tree` went through the escaper (its calls are resolved, its actions escaped).
// Errors read "template: NAME:LINE: executing \"TREE\": message"; the output written before
// the failure stays written.
Status ExecuteTree(const Tree& tree, Sink& sink, const Value& data);

}  // namespace platform::tmpl::detail
