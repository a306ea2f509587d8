// Loading the form templates: every file matching "web/templates/*.html", each a template named
// after its base name, in one set with the functions seq and noteEq. Start-up's step that ends
// the process when they cannot be loaded is cmd/server's mustParseTemplates.
#pragma once

#include <memory>
#include <string_view>

#include "platform/base/error.h"
#include "platform/tmpl/set.h"

namespace nps {

// The pattern the templates are loaded from, relative to the working directory.
inline constexpr std::string_view kTemplatePattern = "web/templates/*.html";

// Parses the files of `dir` whose names end in ".html" (the "*.html" pattern, dot-files
// included), in ascending byte order of their names, with the template functions:
//   seq START END    the integers START..END, ascending, both included; empty when END < START
//   noteEq SCORE N   true only when SCORE is present and equal to N Fails when none matches
//   ("template: pattern
// matches no files: ..."), when one cannot be read ("read <path>: <reason>"; a match that is not
// a regular file, such as a directory or a FIFO, cannot be read), or at the first syntax error
// (the text names the template and the line). A missing or unreadable directory matches nothing.
platform::Result<std::shared_ptr<const platform::tmpl::Set>> ParseTemplateDir(std::string_view dir);

}  // namespace nps
