// The parse tree of a template. Built by the parser, annotated once by the escaper (escapers per
// action, callee per template call) on a copy of its own, and read-only while executing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/tmpl/funcs.h"
#include "platform/tmpl/value.h"

namespace platform::tmpl::detail {

struct Pipeline;

// One operand of a command.
struct Arg {
  enum class Kind {
    kDot,       // .  (fields: .A.B)
    kVariable,  // $x or $ (fields: $x.A)
    kFunc,      // a function name
    kLiteral,   // "text", `raw`, 12, 1.5, true, nil
    kPipe,      // ( pipeline ) (fields: (p).A)
  };
  enum class Special : uint8_t { kNone, kAnd, kOr, kHtml };
  Kind kind = Kind::kDot;
  std::string name;                 // variable or function name
  std::vector<std::string> fields;  // field chain after the operand
  Value literal;
  std::shared_ptr<const Pipeline> pipe;
  const Func* func = nullptr;  // resolved at parse time
  Special special = Special::kNone;
};

// f a b, or a single operand.
struct Command {
  std::vector<Arg> args;
};

struct Pipeline {
  int line = 0;
  std::vector<std::string> decls;  // $x := / $i, $v :=
  bool assign = false;             // $x = ...
  std::vector<Command> cmds;
};

// The escaping functions the escaper attaches to actions, applied in order.
enum class Escaper : uint8_t {
  kHtml,
  kHtmlUnquoted,
  kAttrName,
  kUrlFilter,
  kUrlNormalize,
  kUrlQuery,
  kJsValue,
  kJsString,
  kJsRegexp,
  kCss,
  kCssValue,
  kElide,  // output dropped (inside comments)
};

struct Tree;
struct Node;
using NodeList = std::vector<std::unique_ptr<Node>>;

struct Node {
  enum class Kind { kText, kAction, kIf, kRange, kWith, kTemplate, kBreak, kContinue };
  Kind kind = Kind::kText;
  int line = 0;
  std::string source;                    // kText: the text as written
  std::string text;                      // kText: what is output (the escaper strips comments)
  std::shared_ptr<const Pipeline> pipe;  // action, if, range, with; template (may be null)
  NodeList list;                         // if/range/with body
  NodeList else_list;                    // else branch
  std::string name;                      // kTemplate: the callee's name
  const Tree* callee = nullptr;          // kTemplate: set by the escaper
  std::vector<Escaper> escapers;         // kAction: set by the escaper
};

struct Tree {
  std::string name;
  std::string parse_name;  // the template whose text held this one: errors name it and a line
  NodeList root;
};

NodeList CloneList(const NodeList& list);

}  // namespace platform::tmpl::detail
