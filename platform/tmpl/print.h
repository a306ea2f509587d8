// The text forms of values: what an action prints, and JSON for scripts. The escapers
// (escape.h) build on them. Every function appends to `out` and never fails.
//
// Thread safety: all functions are pure (AppendPrint reads the local time zone).
#pragma once

#include <string>
#include <string_view>

#include "platform/tmpl/value.h"

namespace platform::tmpl {

// The printed form: absent -> "", bools "true"/"false", numbers in shortest form, text as is,
// time points as "YYYY-MM-DD HH:MM:SS" in local time, lists as "[a b c]", records as
// "{v1 v2}" (field values in field order; a record without field names prints "{}").
void AppendPrint(std::string& out, const Value& v);
std::string Print(const Value& v);

// JSON text of a value, safe to embed in a script element: <, >, & and the line separators
// are written as \u escapes. Absent is null, time points are strings.
void AppendJson(std::string& out, const Value& v);

// `s` as the content of a JSON (or script) string literal, without the quotes: quotes,
// backslash, controls, the HTML specials and U+2028/U+2029 escaped.
void AppendJsonStringContent(std::string& out, std::string_view s);

}  // namespace platform::tmpl
