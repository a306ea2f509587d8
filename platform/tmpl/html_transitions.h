// The transitions of the HTML context, one file for each language a template's text may be in:
// markup (markup_transition.cpp), script (script_transition.cpp), style (style_transition.cpp)
// and URLs (url_transition.cpp). html_context.cpp joins them and picks the escapers.
//
// Internal to platform/tmpl. Thread safety: all functions are pure.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/tmpl/html_context.h"

namespace platform::tmpl::detail {

// Markup. Moves `c` across template text, appending to `out` the text as it is to be written
// (HTML comments removed); the content of attribute values and of script, style, title and
// textarea elements goes through TransitionInner.
Result<Context> TransitionMarkup(Context c, std::string_view text, std::string* out);
// The tag name of `e` ("script"); empty for Element::kNone.
std::string_view ElementName(Element e);
// `c` moved to the start of an attribute value delimited by `delim`.
Context StartValue(Context c, Delim delim);

// Moves `c` across `s`, where `c` is a state inside script, style, a URL or an attribute value
// (html_context.cpp dispatches to the steps below).
Result<Context> TransitionInner(Context c, std::string_view s);

// Script. One step from s[i] in a script state (kJs to kJsLineCmt): moves `c` and advances `i`
// (possibly past s.size()). Fails where the text cannot be given a context.
Status StepScript(Context& c, std::string_view s, size_t& i);

// Style. One step from s[i] in a style state (kCss to kCssBlockCmt, the url() states included).
Status StepStyle(Context& c, std::string_view s, size_t& i);

// URLs. `c` after the URL text `s`: in the query or fragment once a '?' or '#' occurs, past the
// start once anything was written.
Context AfterUrlText(Context c, std::string_view s);

}  // namespace platform::tmpl::detail
