// Splits template text into tokens: text between actions, and the words inside {{ }}.
// Trim markers ("{{- " and " -}}") are applied here: the white space they eat never becomes a
// token. Comments ({{/* ... */}}) produce no token.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform::tmpl::detail {

struct Token {
  enum class Kind {
    kText,
    kLeft,   // {{
    kRight,  // }}
    kIdent,
    kKeyword,
    kField,  // .Name (text holds Name)
    kDot,
    kVar,     // $name or $ (text holds the whole word)
    kString,  // quoted or raw; text holds the decoded value
    kNumber,
    kBool,
    kNil,
    kPipe,
    kLParen,
    kRParen,
    kDeclare,  // :=
    kAssign,   // =
    kComma,
    kEof,
  };
  Kind kind;
  std::string text;
  int line = 1;
  bool space_before = false;  // white space separated it from the token before
};

// The whole token list, ending in kEof; or the first lexical error as "LINE: message"
// (the parser adds the template name).
Result<std::vector<Token>> Lex(std::string_view text);

}  // namespace platform::tmpl::detail
