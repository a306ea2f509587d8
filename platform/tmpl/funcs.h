// Functions that templates call: the built-ins and the user's function table.
//
// A function receives its evaluated arguments (in a pipeline "x | f a", the piped value comes
// last: f(a, x)) and returns a value or an error, which ends the execution with that error.
// Functions must be safe to call from several threads at once: executions run in parallel.
//
// Built-ins: and or not (truth of values; and/or evaluate their arguments lazily and return the
// deciding one), eq ne lt le gt ge (ints and floats compare as numbers; strings, bools, times and
// absent values compare with their own kind; eq a b c is true when a equals b or c), len, index
// (of lists by int, of records by field name), print (fields separated by a space unless one side
// is text), printf (%s %d %v %q %%), formatTime (a time point in the strftime layout of the
// second argument, local time), and the escapers html, js and urlquery.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>

#include "platform/base/error.h"
#include "platform/tmpl/value.h"

namespace platform::tmpl {

using Function = std::function<Result<Value>(std::span<const Value> args)>;

struct Func {
  static constexpr int kVariadic = -1;
  Function fn;
  // The number of arguments, checked when templates are parsed; kVariadic for any number.
  int arity = kVariadic;
};

using FuncMap = std::map<std::string, Func, std::less<>>;

namespace detail {
// The built-in table. and/or are in it for arity checks; the executor evaluates them itself.
const FuncMap& Builtins();
}  // namespace detail

}  // namespace platform::tmpl
