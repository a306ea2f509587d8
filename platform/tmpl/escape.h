// The escaping functions that the contextual escaper inserts (the text forms of values they
// build on are in print.h). Every function appends to `out` and never fails.
//
// Thread safety: all functions are pure.
#pragma once

#include <string>
#include <string_view>

#include "platform/tmpl/print.h"
#include "platform/tmpl/value.h"

namespace platform::tmpl {

// What a value that may not be used in its place is replaced by. It is inert in every context:
// no markup, no script, no URL scheme.
inline constexpr std::string_view kPlaceholder = "ZgotmplZ";

// HTML text and quoted attribute values: & < > " ' as character references, NUL as U+FFFD.
void HtmlEscape(std::string& out, std::string_view s);
// Unquoted attribute values: also white space, = and `; an empty value becomes the placeholder
// so that the next attribute cannot become this one's value.
void HtmlUnquotedEscape(std::string& out, std::string_view s);
// An attribute name written by an action: letters, digits and '-' only, and a name that is not
// an event handler, style or URL attribute; anything else becomes the placeholder.
void AttrNameFilter(std::string& out, std::string_view s);

// A value that starts a URL: "#" + placeholder when it names a scheme other than http, https
// or mailto (case-insensitive); otherwise unchanged.
void UrlFilter(std::string& out, std::string_view s);
// Percent-encodes the bytes that may not appear in a URL, keeping reserved characters and '%'.
void UrlNormalize(std::string& out, std::string_view s);
// Percent-encodes everything but letters, digits and -._~ (query and fragment parts).
void UrlQueryEscape(std::string& out, std::string_view s);

// A value as a script expression: strings quoted, numbers and booleans padded with spaces,
// absent as null, lists and records as JSON.
void JsValueEscape(std::string& out, const Value& v);
// Content of a script string literal (either quote).
void JsStringEscape(std::string& out, std::string_view s);
// Content of a script regular-expression literal.
void JsRegexpEscape(std::string& out, std::string_view s);

// Content of a style-sheet string or url(): non-alphanumeric ASCII as \HEX escapes.
void CssEscape(std::string& out, std::string_view s);
// A style value (a property value, a number, a colour): the placeholder unless the value is made
// only of characters that cannot end the value or start a function, comment or block.
void CssValueFilter(std::string& out, std::string_view s);

// Kinds of attribute as far as escaping cares, by (case-insensitive) attribute name. kHtml is
// an attribute whose value is itself a document (srcdoc): values are escaped for the document
// and again for the attribute.
enum class AttrKind { kPlain, kScript, kStyle, kUrl, kHtml };
AttrKind ClassifyAttr(std::string_view name);

}  // namespace platform::tmpl
