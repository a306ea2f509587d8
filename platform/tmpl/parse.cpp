/*
 * Turns the tokens of one template text into trees: the main one first, then one for each define
 * or block in it. ParseTemplate lexes the text and runs a recursive-descent Parser, in which
 * ParseList collects nodes, ParseAction picks the method for an action, and ParsePipeline,
 * ParseCommand and ParseOperand read the expressions. Names and argument counts are checked on the
 * way, so undefined variables and functions are reported here with their line. IsEmptyTree and
 * CloneList work on finished trees.
 */
#include "platform/tmpl/parse.h"

#include <charconv>
#include <cstdlib>
#include <string>

#include "platform/tmpl/lex.h"

namespace platform::tmpl::detail {
namespace {

using TK = Token::Kind;

// Nesting of controls and parentheses beyond any hand-written template; it bounds the
// recursion of the parser, the escaper and the executor.
constexpr int kMaxNesting = 100;

// Raised inside the parser and turned into the error value at its entry point.
struct ParseError {
  int line;
  std::string message;
};

// The methods share the token position, the variables in scope, the range and nesting depths and
// the finished trees. An error return may leave scopes and depths half updated, so a Parser serves
// for a single Run.
class Parser {
 public:
  // `funcs` is held by reference and the trees keep pointers into it, so the map and its entries
  // must outlive the trees.
  Parser(std::string_view name, std::vector<Token> tokens, const FuncMap& funcs)
      : name_(name), tokens_(std::move(tokens)), funcs_(funcs) {}

  Result<std::vector<std::unique_ptr<Tree>>> Run() {
    auto main = std::make_unique<Tree>();
    main->name = name_;
    main->parse_name = name_;
    trees_.push_back(nullptr);  // the main tree goes first
    std::string stop;
    auto s = ParseList(main->root, /*top_level=*/true, &stop);
    if (!s) return Fail(s.error());
    // Definitions were appended while the main list was being parsed; the null placeholder kept
    // the first slot free for this tree.
    trees_[0] = std::move(main);
    return std::move(trees_);
  }

 private:
  using Outcome = Status;

  std::unexpected<Error> Err(int line, std::string message) const {
    return Fail("template: " + name_ + ":" + std::to_string(line) + ": " + std::move(message));
  }

  const Token& Peek(size_t ahead = 0) const {
    // Looking past the end yields the last token, kEof. This needs a non-empty list, which Lex
    // provides. The list does not change during parsing, so a returned reference stays valid after
    // Next.
    size_t i = std::min(pos_ + ahead, tokens_.size() - 1);
    return tokens_[i];
  }
  const Token& Next() {
    const Token& t = tokens_[std::min(pos_, tokens_.size() - 1)];
    // The position stops at kEof, so further calls keep returning it.
    if (pos_ < tokens_.size() - 1) ++pos_;
    return t;
  }
  bool IsKeyword(const Token& t, std::string_view word) const {
    return t.kind == TK::kKeyword && t.text == word;
  }

  Status Expect(TK kind, std::string_view context) {
    const Token& t = Next();
    // The token is consumed even when it is the wrong one, which is harmless because an error ends
    // the parse.
    if (t.kind != kind)
      return Err(t.line, "unexpected " + Describe(t) + " in " + std::string(context));
    return {};
  }

  static std::string Describe(const Token& t) {
    switch (t.kind) {
      case TK::kEof:
        return "EOF";
      case TK::kRight:
        return "\"}}\"";
      case TK::kString:
        return "quoted string";
      case TK::kText:
        return "text";
      case TK::kField:
        // The lexer dropped the dot of a field, so it is put back for the message.
        return "<." + t.text + ">";
      default:
        return "<" + t.text + ">";
    }
  }

  // Parses nodes until EOF (top level) or an {{end}}/{{else}}. `stop` receives "end", "else"
  // or "" for EOF; the keyword is consumed, the closing delimiter is not for "else" (an
  // "else if" continues the action).
  Status ParseList(NodeList& out, bool top_level, std::string* stop) {
    // At the top of the loop the next token is text, a left delimiter or EOF, because the parsing
    // of an action consumes its right delimiter.
    while (true) {
      const Token& t = Peek();
      if (t.kind == TK::kEof) {
        if (!top_level) return Err(t.line, "unexpected EOF");
        *stop = "";
        return {};
      }
      if (t.kind == TK::kText) {
        auto node = std::make_unique<Node>();
        node->kind = Node::Kind::kText;
        node->line = t.line;
        node->source = t.text;
        node->text = t.text;
        out.push_back(std::move(node));
        Next();
        continue;
      }
      // A left delimiter.
      Next();
      const Token& word = Peek();
      if (IsKeyword(word, "end") || IsKeyword(word, "else")) {
        // Outside a control or definition there is nothing to close, so a stray {{end}} is an
        // error here and top-level lists stop at EOF alone.
        if (top_level) return Err(word.line, "unexpected {{" + word.text + "}}");
        *stop = word.text;
        Next();
        if (*stop == "end") {
          if (auto s = Expect(TK::kRight, "end"); !s) return s;
        }
        return {};
      }
      if (auto s = ParseAction(out, top_level); !s) return s;
    }
  }

  // Entered after the left delimiter with "end" and "else" already handled by ParseList. On
  // success a whole construct is consumed, for a control up to the delimiter of its {{end}}.
  Status ParseAction(NodeList& out, bool top_level) {
    const Token& t = Peek();
    if (t.kind == TK::kKeyword) {
      Next();
      if (t.text == "if") return ParseControl(out, Node::Kind::kIf, t.line);
      if (t.text == "range") return ParseControl(out, Node::Kind::kRange, t.line);
      if (t.text == "with") return ParseControl(out, Node::Kind::kWith, t.line);
      if (t.text == "template") return ParseTemplateCall(out, t.line);
      if (t.text == "define" || t.text == "block") {
        // A define is accepted at the top level only. A block may stand inside controls and
        // definitions, because it also produces output at its place.
        if (!top_level && t.text == "define") return Err(t.line, "unexpected <define> in command");
        return ParseDefine(out, t.text == "block", t.line);
      }
      if (t.text == "break" || t.text == "continue") {
        // The depth is that of the current definition, so a block inside a range cannot break out
        // of that range.
        if (range_depth_ == 0) return Err(t.line, "{{" + t.text + "}} outside {{range}}");
        if (auto s = Expect(TK::kRight, t.text); !s) return s;
        auto node = std::make_unique<Node>();
        node->kind = t.text == "break" ? Node::Kind::kBreak : Node::Kind::kContinue;
        node->line = t.line;
        out.push_back(std::move(node));
        return {};
      }
      return Err(t.line, "unexpected <" + t.text + "> in command");
    }
    auto node = std::make_unique<Node>();
    node->kind = Node::Kind::kAction;
    node->line = t.line;
    auto pipe = ParsePipeline("command", /*allow_decl=*/true, /*range_decl=*/false, TK::kRight);
    if (!pipe) return Fail(pipe.error());
    // This catches {{}}. A declaration without a value, {{$x := }}, has already failed in
    // ParsePipeline.
    if ((*pipe)->cmds.empty()) return Err(t.line, "missing value for command");
    node->pipe = std::move(*pipe);
    out.push_back(std::move(node));
    return {};
  }

  Status ParseControl(NodeList& out, Node::Kind kind, int line) {
    // Controls and parentheses share this counter, and an "else if" adds a level as well because
    // it is parsed as a nested control. Level 100 passes and 101 fails.
    if (++nesting_ > kMaxNesting) return Err(line, "nesting too deep");
    auto s = ParseControlBody(out, kind, line);
    --nesting_;
    return s;
  }

  Status ParseControlBody(NodeList& out, Node::Kind kind, int line) {
    std::string_view what = kind == Node::Kind::kIf      ? "if"
                            : kind == Node::Kind::kRange ? "range"
                                                         : "with";
    // Two marks delimit the scopes. With {{with $x := .A}}{{$y := 1}} and no outer variables,
    // `scope` is 0 and `head_scope` 1: {{else}} cuts the list from 2 to 1, dropping $y, and the
    // end cuts it to 0.
    size_t scope = vars_.size();
    auto node = std::make_unique<Node>();
    node->kind = kind;
    node->line = line;
    auto pipe = ParsePipeline(what, true, kind == Node::Kind::kRange, TK::kRight);
    if (!pipe) return Fail(pipe.error());
    if ((*pipe)->cmds.empty()) return Err(line, "missing value for " + std::string(what));
    node->pipe = std::move(*pipe);
    size_t head_scope = vars_.size();
    // Raised for the body alone: a {{break}} in the else branch does not belong to this range, and
    // needs an outer one.
    if (kind == Node::Kind::kRange) ++range_depth_;
    std::string stop;
    auto s = ParseList(node->list, false, &stop);
    if (kind == Node::Kind::kRange) --range_depth_;
    if (!s) return s;
    if (stop == "else") {
      // The body's variables end at {{else}}; the pipeline's stay visible in the else branch.
      vars_.resize(head_scope);
      const Token& after = Peek();
      if (IsKeyword(after, "if") || IsKeyword(after, "with")) {
        // "else if" / "else with": the rest is one nested control sharing this {{end}}.
        Next();
        Node::Kind nested = after.text == "if" ? Node::Kind::kIf : Node::Kind::kWith;
        // The nested control reads its own pipeline and consumes the shared {{end}}, so nothing is
        // expected after it here.
        if (auto n = ParseControl(node->else_list, nested, after.line); !n) return n;
      } else {
        if (auto e = Expect(TK::kRight, "else"); !e) return e;
        std::string end;
        if (auto e = ParseList(node->else_list, false, &end); !e) return e;
        // ParseList also stops at an "else", so a second {{else}} in one control shows up here.
        if (end != "end") return Err(Peek().line, "expected end; found {{else}}");
      }
    }
    vars_.resize(scope);
    out.push_back(std::move(node));
    return {};
  }

  Status ParseTemplateCall(NodeList& out, int line) {
    const Token& name = Next();
    // The name has to be a literal string, not an expression. It is stored without a lookup, so
    // the template may be defined further down.
    if (name.kind != TK::kString)
      return Err(line, "unexpected " + Describe(name) + " in template clause");
    auto node = std::make_unique<Node>();
    node->kind = Node::Kind::kTemplate;
    node->line = line;
    node->name = name.text;
    // Without an argument the node's pipe stays null. ParsePipeline consumes the right delimiter
    // itself; the other branch has to do it.
    if (Peek().kind != TK::kRight) {
      auto pipe = ParsePipeline("template clause", false, false, TK::kRight);
      if (!pipe) return Fail(pipe.error());
      node->pipe = std::move(*pipe);
    } else {
      Next();
    }
    out.push_back(std::move(node));
    return {};
  }

  Status ParseDefine(NodeList& out, bool block, int line) {
    const Token& name = Next();
    std::string what = block ? "block clause" : "define clause";
    if (name.kind != TK::kString) return Err(line, "unexpected " + Describe(name) + " in " + what);
    std::shared_ptr<const Pipeline> pipe;
    // A block's argument is parsed before the variables are set aside below, so it can use those
    // of the surrounding template. A define takes no argument and goes straight to the delimiter.
    if (block && Peek().kind != TK::kRight) {
      auto p = ParsePipeline(what, false, false, TK::kRight);
      if (!p) return Fail(p.error());
      pipe = std::move(*p);
    } else if (auto s = Expect(TK::kRight, what); !s) {
      return s;
    }
    auto tree = std::make_unique<Tree>();
    tree->name = name.text;
    tree->parse_name = name_;
    // A definition has its own variables: only $ is visible inside it.
    std::vector<std::string> saved = std::move(vars_);
    vars_.clear();
    int saved_range = range_depth_;
    // The body does not run as part of the surrounding range, so {{break}} in it needs a range of
    // its own.
    range_depth_ = 0;
    std::string stop;
    auto s = ParseList(tree->root, false, &stop);
    vars_ = std::move(saved);
    range_depth_ = saved_range;
    if (!s) return s;
    if (stop != "end") return Err(line, "unexpected {{else}} in " + what);
    // Added after its body, so the trees of blocks nested in it come earlier in the list.
    trees_.push_back(std::move(tree));
    // A block is a definition plus a call to it at the same place, with the argument parsed above.
    if (block) {
      auto node = std::make_unique<Node>();
      node->kind = Node::Kind::kTemplate;
      node->line = line;
      node->name = name.text;
      node->pipe = std::move(pipe);
      out.push_back(std::move(node));
    }
    return {};
  }

  bool VarDefined(std::string_view name) const {
    if (name == "$") return true;
    // Only existence matters, so a name declared twice through shadowing may sit in the list more
    // than once.
    for (const auto& v : vars_) {
      if (v == name) return true;
    }
    return false;
  }

  // pipeline := [decl] command ('|' command)* ; ended by `end` (consumed).
  Result<std::shared_ptr<const Pipeline>> ParsePipeline(std::string_view context, bool allow_decl,
                                                        bool range_decl, TK end) {
    auto pipe = std::make_shared<Pipeline>();
    pipe->line = Peek().line;
    // A variable may also start an ordinary value, as in {{$x.A}}. The lookahead decides, and
    // without an operator nothing is consumed.
    if (allow_decl && Peek().kind == TK::kVar) {
      // $x := / $x = / $i, $v :=
      const Token& v = Peek();
      const Token& op = Peek(1);
      if (op.kind == TK::kDeclare || op.kind == TK::kAssign) {
        Next();
        Next();
        // Assignment needs a variable already in scope; a declaration may introduce a new name or
        // shadow an old one.
        if (op.kind == TK::kAssign && !VarDefined(v.text)) {
          return Err(v.line, "undefined variable \"" + v.text + "\"");
        }
        pipe->decls.push_back(v.text);
        pipe->assign = op.kind == TK::kAssign;
      } else if (op.kind == TK::kComma && range_decl && Peek(2).kind == TK::kVar &&
                 Peek(3).kind == TK::kDeclare) {
        pipe->decls.push_back(v.text);
        pipe->decls.push_back(Peek(2).text);
        // Skips the four tokens $i , $v and := that the lookahead has just matched.
        for (int i = 0; i < 4; ++i) Next();
      }
    }
    while (true) {
      const Token& t = Peek();
      if (t.kind == end) {
        Next();
        break;
      }
      // A "}}" inside parentheses means that the ")" is missing, and the message then names the
      // left paren.
      if (t.kind == TK::kEof || (t.kind == TK::kRight && end != TK::kRight)) {
        return Err(t.line, "unclosed " + std::string(end == TK::kRParen ? "left paren" : "action"));
      }
      if (!pipe->cmds.empty()) {
        if (t.kind != TK::kPipe)
          return Err(t.line, "unexpected " + Describe(t) + " in " + std::string(context));
        // Once the '|' is consumed a command must follow: {{.A | }} fails in ParseCommand with a
        // missing value.
        Next();
      }
      auto cmd = ParseCommand(context, end);
      if (!cmd) return Fail(cmd.error());
      pipe->cmds.push_back(std::move(*cmd));
    }
    if (pipe->cmds.empty() && !pipe->decls.empty()) {
      return Err(pipe->line, "missing value for " + std::string(context));
    }
    for (size_t i = 0; i < pipe->cmds.size(); ++i) {
      // Commands after the first receive the previous result as an extra argument, which the check
      // has to count.
      if (auto s = CheckCommand(pipe->cmds[i], i > 0, pipe->line); !s) return Fail(s.error());
    }
    // Declared names come into scope after their own pipeline.
    if (!pipe->assign) {
      for (const auto& d : pipe->decls) vars_.push_back(d);
    }
    return std::shared_ptr<const Pipeline>(std::move(pipe));
  }

  Status CheckCommand(const Command& cmd, bool piped, int line) {
    // ParseCommand rejects an empty command, so there is a first argument, and for kFunc
    // ParseOperand has set `func`.
    const Arg& first = cmd.args[0];
    if (first.kind != Arg::Kind::kFunc) {
      // Only functions take arguments, so both {{.A 1}} and {{1 | .A}} are errors.
      if (cmd.args.size() > 1 || piped) {
        return Err(line, "can't give argument to non-function " + ArgText(first));
      }
      return {};
    }
    // For f 1 2 after a '|' there are 3 args, so given is 3 - 1 + 1 = 3.
    int given = static_cast<int>(cmd.args.size()) - 1 + (piped ? 1 : 0);
    if (first.func->arity != Func::kVariadic && first.func->arity != given) {
      return Err(line, "wrong number of args for " + first.name + ": want " +
                           std::to_string(first.func->arity) + " got " + std::to_string(given));
    }
    // `special` is set for built-in functions only, so a caller's own function named "and" is held
    // to its arity alone.
    if ((first.special == Arg::Special::kAnd || first.special == Arg::Special::kOr) && given == 0) {
      return Err(line, "wrong number of args for " + first.name + ": want at least 1 got 0");
    }
    return {};
  }

  static std::string ArgText(const Arg& a) {
    switch (a.kind) {
      case Arg::Kind::kDot:
        // The first field of a chain is enough for the message: .A.B is shown as .A.
        return a.fields.empty() ? "." : "." + a.fields[0];
      case Arg::Kind::kVariable:
        return a.name;
      case Arg::Kind::kLiteral:
        return "literal";
      default:
        return "(" + a.name + ")";
    }
  }

  Result<Command> ParseCommand(std::string_view context, TK end) {
    Command cmd;
    while (true) {
      const Token& t = Peek();
      // The stopping token is left for ParsePipeline, which decides whether it ends the pipeline
      // or starts another command.
      if (t.kind == end || t.kind == TK::kPipe || t.kind == TK::kEof ||
          (t.kind == TK::kRight && end != TK::kRight)) {
        break;
      }
      // Operands need white space between them, so f"x" and 1-2 (lexed as 1 and -2) are errors. A
      // stray ")" is let through for ParseOperand to report as unexpected.
      if (!cmd.args.empty() && !t.space_before && t.kind != TK::kRParen) {
        return Err(t.line, "missing space before " + Describe(t) + " in " + std::string(context));
      }
      auto arg = ParseOperand(context);
      if (!arg) return Fail(arg.error());
      cmd.args.push_back(std::move(*arg));
    }
    if (cmd.args.empty()) return Err(Peek().line, "missing value for " + std::string(context));
    return cmd;
  }

  Result<Arg> ParseOperand(std::string_view context) {
    const Token& t = Next();
    Arg arg;
    switch (t.kind) {
      case TK::kField:
        arg.kind = Arg::Kind::kDot;
        // Holds the first field; the loop at the end adds the rest, so .A.B becomes one operand
        // with two fields.
        arg.fields.push_back(t.text);
        break;
      case TK::kDot:
        arg.kind = Arg::Kind::kDot;
        break;
      case TK::kVar:
        if (!VarDefined(t.text)) return Err(t.line, "undefined variable \"" + t.text + "\"");
        arg.kind = Arg::Kind::kVariable;
        arg.name = t.text;
        break;
      case TK::kIdent: {
        arg.kind = Arg::Kind::kFunc;
        arg.name = t.text;
        // The caller's functions come first and may replace built-ins. A replaced "and", "or" or
        // "html" keeps Special::kNone and is thus an ordinary function.
        if (auto it = funcs_.find(t.text); it != funcs_.end()) {
          // Points into the caller's map, so the entry must stay in place as long as the tree is
          // used.
          arg.func = &it->second;
        } else if (auto b = Builtins().find(t.text); b != Builtins().end()) {
          arg.func = &b->second;
          if (t.text == "and") arg.special = Arg::Special::kAnd;
          if (t.text == "or") arg.special = Arg::Special::kOr;
          if (t.text == "html") arg.special = Arg::Special::kHtml;
        } else {
          return Err(t.line, "function \"" + t.text + "\" not defined");
        }
        break;
      }
      case TK::kString:
        arg.kind = Arg::Kind::kLiteral;
        arg.literal = Value(t.text);
        break;
      case TK::kBool:
        arg.kind = Arg::Kind::kLiteral;
        arg.literal = Value(t.text == "true");
        break;
      case TK::kNil:
        // The literal stays a default-constructed Value, which stands for nil.
        arg.kind = Arg::Kind::kLiteral;
        break;
      case TK::kNumber: {
        auto v = ParseNumber(t.text);
        if (!v) return Err(t.line, "bad number syntax: \"" + t.text + "\"");
        arg.kind = Arg::Kind::kLiteral;
        arg.literal = *v;
        break;
      }
      case TK::kLParen: {
        if (++nesting_ > kMaxNesting) return Err(t.line, "nesting too deep");
        // ParsePipeline also consumes the ")". Declarations are not allowed inside parentheses.
        auto pipe = ParsePipeline("parenthesized pipeline", false, false, TK::kRParen);
        --nesting_;
        if (!pipe) return Fail(pipe.error());
        if ((*pipe)->cmds.empty()) return Err(t.line, "missing value for parenthesized pipeline");
        arg.kind = Arg::Kind::kPipe;
        arg.pipe = std::move(*pipe);
        break;
      }
      default:
        return Err(t.line, "unexpected " + Describe(t) + " in " + std::string(context));
    }
    // A field chain written against the operand: .A.B, $x.A, (p).A
    while (Peek().kind == TK::kField && !Peek().space_before) {
      // Literals and bare function names take no field. To reach into a function's result the call
      // is put in parentheses: (f).A.
      if (arg.kind == Arg::Kind::kLiteral || arg.kind == Arg::Kind::kFunc) {
        return Err(t.line, "unexpected . after term " + Describe(t));
      }
      arg.fields.push_back(Next().text);
    }
    return arg;
  }

  // Tries an integer first and then a float; nullopt becomes "bad number syntax" in the caller.
  static std::optional<Value> ParseNumber(std::string_view text) {
    std::string clean;
    for (char c : text) {
      // Underscores are digit separators and are dropped, so 1_000 reads as 1000.
      if (c != '_') clean += c;
    }
    bool negative = !clean.empty() && clean[0] == '-';
    std::string_view digits(clean);
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    int base = 10;
    // More than two characters are needed, so a bare "0x" keeps base 10 and fails below. 0x1F
    // becomes "1F" in base 16, that is 31. A leading zero alone changes nothing: 010 is 10.
    if (digits.size() > 2 && digits[0] == '0') {
      char p = digits[1];
      if (p == 'x' || p == 'X') base = 16;
      if (p == 'o' || p == 'O') base = 8;
      if (p == 'b' || p == 'B') base = 2;
      if (base != 10) digits.remove_prefix(2);
    }
    uint64_t u = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    // The whole text must be used up. For 1.5 parsing stops at the '.', and the value is tried as
    // a float below.
    if (r.ec == std::errc() && r.ptr == digits.data() + digits.size() && !digits.empty()) {
      constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
      // The negative range reaches one further, so -9223372036854775808 is accepted while the same
      // number without the sign is not.
      if (u > kMax + (negative ? 1 : 0)) return std::nullopt;
      // Subtracting in unsigned arithmetic wraps instead of overflowing, which makes the smallest
      // int64 come out right.
      int64_t i = negative ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
      return Value(i);
    }
    // An integer too large for int64 is an error, not silently a float.
    if (base != 10 || r.ec == std::errc::result_out_of_range) return std::nullopt;
    double d = 0;
    std::string_view whole(clean);
    // std::from_chars takes a leading '-' but not a '+', so the plus is removed first.
    if (!whole.empty() && whole[0] == '+') whole.remove_prefix(1);
    auto rd = std::from_chars(whole.data(), whole.data() + whole.size(), d);
    if (rd.ec != std::errc() || rd.ptr != whole.data() + whole.size()) return std::nullopt;
    return Value(d);
  }

  std::string name_;
  std::vector<Token> tokens_;
  const FuncMap& funcs_;
  size_t pos_ = 0;
  // Names in scope, innermost last. Leaving a scope cuts the list back to an earlier size.
  std::vector<std::string> vars_;
  int range_depth_ = 0;
  int nesting_ = 0;
  std::vector<std::unique_ptr<Tree>> trees_;
};

// Uses the same four characters as the lexer's white space; an empty string is blank.
bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

}  // namespace

Result<std::vector<std::unique_ptr<Tree>>> ParseTemplate(std::string_view name,
                                                         std::string_view text,
                                                         const FuncMap& funcs) {
  auto tokens = Lex(text);
  // The lexer's message already starts with its line number, so the result has the same form as
  // Parser::Err: "template: NAME:LINE: message".
  if (!tokens) return Fail("template: " + std::string(name) + ":" + tokens.error().message());
  return Parser(name, std::move(*tokens), funcs).Run();
}

bool IsEmptyTree(const Tree& tree) {
  for (const auto& node : tree.root) {
    // Looks at `source`, not `text`, so an HTML comment counts as content even once it has been
    // stripped from the output. A single node of another kind also makes the tree non-empty.
    if (node->kind != Node::Kind::kText || !IsBlank(node->source)) return false;
  }
  return true;
}

// Copies nodes and their nested lists, so a copy can be annotated without touching the original.
// Pipelines are const and shared, and `callee` keeps pointing to the same tree. A new field of
// Node has to be copied here as well.
NodeList CloneList(const NodeList& list) {
  NodeList out;
  out.reserve(list.size());
  for (const auto& n : list) {
    auto c = std::make_unique<Node>();
    c->kind = n->kind;
    c->line = n->line;
    c->source = n->source;
    c->text = n->text;
    c->pipe = n->pipe;
    c->list = CloneList(n->list);
    c->else_list = CloneList(n->else_list);
    c->name = n->name;
    c->callee = n->callee;
    c->escapers = n->escapers;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace platform::tmpl::detail
