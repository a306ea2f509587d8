/*
 * Interprets a parsed template by recursion over its nodes: text goes straight to the sink, while
 * an action evaluates a pipeline and writes the escaped result. Statements return a Flow, so that
 * break and continue travel up through nested bodies to the enclosing range; errors travel up the
 * same way as failed results. Variables and function arguments live on two stacks, whose size is
 * noted on entering a scope or call and cut back on leaving it. The buffers belong to the thread,
 * and an execution started inside another one takes its own. Standard exceptions become errors at
 * the function call or at the entry point.
 */
#include "platform/tmpl/exec.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "platform/tmpl/escape.h"
#include "platform/tmpl/print.h"

namespace platform::tmpl::detail {
namespace {

// Deep enough for any sensible nesting of template calls, shallow enough for the stack.
constexpr int kMaxCallDepth = 1000;

// How a node or list ended. Break and continue pass through if and with unchanged and stop at the
// range whose body they are in. They can't cross a template call, because Run returns a Status
// without a flow.
enum class Flow { kNormal, kBreak, kContinue };

// Buffers an execution reuses: kept per thread, so that steady-state executions allocate only
// what their values and output need.
struct Scratch {
  // The innermost variable is last. Names are views into the tree's strings, so entries must not
  // outlive the tree.
  std::vector<std::pair<std::string_view, Value>> vars;
  std::vector<Value> args;  // a stack of function arguments
  std::string out, spare;
  bool busy = false;
};

// The state of one execution. It holds references into a Scratch, which must outlive it and serve
// no other executor meanwhile, since both would push onto the same stacks.
class Executor {
 public:
  Executor(Sink& sink, Scratch& scratch)
      : sink_(sink),
        vars_(scratch.vars),
        args_(scratch.args),
        out_(scratch.out),
        spare_(scratch.spare) {
    vars_.clear();
    args_.clear();
  }

  // Runs the outermost template or a callee. Moving base_ to the top of vars_ makes variable reads
  // stop at this template's own "$", so a callee doesn't see its caller's variables. The saved
  // state is restored before the flow is checked, hence on failure too. An error from below
  // already has its position and passes up unchanged.
  Status Run(const Tree& tree, const Value& data) {
    if (++depth_ > kMaxCallDepth) return Fail(ErrorAt(tree, 0, "exceeded maximum template depth"));
    const Tree* saved_tree = tree_;
    size_t saved_base = base_;
    tree_ = &tree;
    base_ = vars_.size();
    vars_.emplace_back("$", data);
    auto flow = Walk(tree.root, data);
    vars_.resize(base_);
    tree_ = saved_tree;
    base_ = saved_base;
    --depth_;
    if (!flow) return Fail(flow.error());
    return {};
  }

 private:
  Error ErrorAt(const Tree& tree, int line, std::string_view message) const {
    return Error("template: " + tree.parse_name + ":" + std::to_string(line) + ": executing \"" +
                 tree.name + "\": " + std::string(message));
  }
  Error ErrorHere(int line, std::string_view message) const {
    return ErrorAt(*tree_, line, message);
  }

  Result<Flow> Walk(const NodeList& list, const Value& dot) {
    for (const auto& node : list) {
      auto flow = Step(*node, dot);
      if (!flow) return flow;
      if (*flow != Flow::kNormal) return flow;
    }
    return Flow::kNormal;
  }

  Result<Flow> Step(const Node& node, const Value& dot) {
    switch (node.kind) {
      case Node::Kind::kText:
        sink_.Write(node.text);
        return Flow::kNormal;
      case Node::Kind::kAction: {
        auto v = EvalPipeline(*node.pipe, dot, /*bind=*/true);
        if (!v) return Fail(v.error());
        // An action that declares or assigns, such as {{$x := 1}}, prints nothing.
        if (node.pipe->decls.empty()) Emit(*v, node.escapers);
        return Flow::kNormal;
      }
      case Node::Kind::kIf:
      case Node::Kind::kWith:
        return IfOrWith(node, dot);
      case Node::Kind::kRange:
        return Range(node, dot);
      case Node::Kind::kTemplate:
        return Call(node, dot);
      case Node::Kind::kBreak:
        return Flow::kBreak;
      case Node::Kind::kContinue:
        return Flow::kContinue;
    }
    return Flow::kNormal;
  }

  Result<Flow> IfOrWith(const Node& node, const Value& dot) {
    // Taken before the pipeline runs, so that a variable declared in the condition is visible in
    // both branches and gone after them.
    size_t scope = vars_.size();
    auto v = EvalPipeline(*node.pipe, dot, true);
    if (!v) return Fail(v.error());
    Result<Flow> flow = Flow::kNormal;
    if (v->Truth()) {
      // The body holds a reference to *v as its dot, so v has to live until Walk returns.
      flow = Walk(node.list, node.kind == Node::Kind::kWith ? *v : dot);
    } else {
      flow = Walk(node.else_list, dot);
    }
    vars_.resize(scope);
    return flow;
  }

  Result<Flow> Range(const Node& node, const Value& dot) {
    size_t scope = vars_.size();
    // Not bound here: the declared names stand for the elements, not for the list.
    auto v = EvalPipeline(*node.pipe, dot, false);
    if (!v) return Fail(v.error());
    if (!v->IsNil() && v->kind() != Value::Kind::kList) {
      return Fail(ErrorHere(node.line, "range can't iterate over " + std::string(v->KindName())));
    }
    // Nil counts as an empty list and so selects the else branch.
    size_t n = v->IsNil() ? 0 : v->ListSize();
    if (n == 0) {
      // The flow is returned as it is: a break in the else branch belongs to an outer range.
      auto flow = Walk(node.else_list, dot);
      vars_.resize(scope);
      return flow;
    }
    const auto& decls = node.pipe->decls;
    for (size_t i = 0; i < n; ++i) {
      Value elem = v->ListAt(i);
      // One name takes the element, two take index and element: over the list "a", "b", $i and $v
      // are 0 and "a", then 1 and "b".
      if (decls.size() == 1) {
        vars_.emplace_back(decls[0], elem);
      } else if (decls.size() == 2) {
        vars_.emplace_back(decls[0], Value(static_cast<int64_t>(i)));
        vars_.emplace_back(decls[1], elem);
      }
      auto flow = Walk(node.list, elem);
      // Drops the loop variables and whatever the body declared, before the flow is looked at, so
      // that break and errors leave the stack cut back as well.
      vars_.resize(scope);
      if (!flow) return flow;
      // Continue needs no case of its own: the body has already been left, and the loop moves on.
      if (*flow == Flow::kBreak) break;
    }
    return Flow::kNormal;
  }

  Result<Flow> Call(const Node& node, const Value& dot) {
    if (node.callee == nullptr) {
      return Fail(ErrorHere(node.line, "no such template \"" + node.name + "\""));
    }
    // Checked before Run so that the error has the line of the call. The outermost template counts
    // as 1, so 999 nested calls fit and the next one fails.
    if (depth_ >= kMaxCallDepth)
      return Fail(ErrorHere(node.line, "exceeded maximum template depth"));
    // Stays nil without a pipeline; the callee then has nil as both dot and "$".
    Value arg;
    if (node.pipe) {
      auto v = EvalPipeline(*node.pipe, dot, false);
      if (!v) return Fail(v.error());
      arg = std::move(*v);
    }
    auto s = Run(*node.callee, arg);
    if (!s) return Fail(s.error());
    return Flow::kNormal;
  }

  // Runs the commands from left to right, handing each result to the next command. With `bind`
  // false the declarations are left to the caller, as Range needs.
  Result<Value> EvalPipeline(const Pipeline& pipe, const Value& dot, bool bind) {
    Value v;
    bool piped = false;
    for (const Command& cmd : pipe.cmds) {
      auto r = EvalCommand(cmd, dot, piped ? &v : nullptr, pipe.line);
      if (!r) return r;
      v = std::move(*r);
      piped = true;
    }
    if (bind && !pipe.decls.empty()) {
      if (pipe.assign) {
        for (size_t i = vars_.size(); i-- > 0;) {
          if (vars_[i].first == pipe.decls[0]) {
            vars_[i].second = v;
            break;
          }
        }
      } else {
        // Pushed even if the name exists already: reads search from the top, so the new entry
        // hides the older one until its scope is cut back.
        vars_.emplace_back(pipe.decls.back(), v);
      }
    }
    return v;
  }

  Result<Value> EvalCommand(const Command& cmd, const Value& dot, const Value* piped, int line) {
    const Arg& first = cmd.args[0];
    if (first.kind != Arg::Kind::kFunc) return EvalArg(first, dot, line);
    if (first.special == Arg::Special::kAnd || first.special == Arg::Special::kOr) {
      return AndOr(cmd, dot, piped, line);
    }
    // Arguments of this call sit above `base`. A nested call pushes above them and cuts back to
    // its own base before returning, so they stay contiguous.
    size_t base = args_.size();
    for (size_t i = 1; i < cmd.args.size(); ++i) {
      auto a = EvalArg(cmd.args[i], dot, line);
      if (!a) {
        args_.resize(base);
        return a;
      }
      args_.push_back(std::move(*a));
    }
    if (piped) args_.push_back(*piped);
    // The span is made after the last push, because a push may reallocate args_ and leave an
    // earlier span dangling.
    auto r = CallFunc(first, std::span<const Value>(args_).subspan(base), line);
    args_.resize(base);
    return r;
  }

  // and/or stop at the deciding operand; the piped value, if any, is the last operand.
  Result<Value> AndOr(const Command& cmd, const Value& dot, const Value* piped, int line) {
    bool is_and = cmd.args[0].special == Arg::Special::kAnd;
    Value v;
    size_t n = cmd.args.size() - 1 + (piped ? 1 : 0);
    for (size_t i = 0; i < n; ++i) {
      // For "x | and a", args.size() is 2 and n is 2: i = 0 evaluates a, and i = 1 takes the piped
      // x.
      if (i + 1 < cmd.args.size()) {
        auto a = EvalArg(cmd.args[i + 1], dot, line);
        if (!a) return a;
        v = std::move(*a);
      } else {
        v = *piped;
      }
      // "and" stops at the first false operand, "or" at the first true one; if none decides, the
      // last operand is the result.
      if (v.Truth() != is_and) return v;
    }
    return v;
  }

  Result<Value> CallFunc(const Arg& func, std::span<const Value> args, int line) {
    Result<Value> r;
    try {
      r = func.func->fn(args);
    } catch (const std::exception& e) {
      // Functions report errors as values; one that throws anyway ends the execution the same way.
      r = Fail(std::string(e.what()));
    }
    if (!r) return Fail(ErrorHere(line, "error calling " + func.name + ": " + r.error().message()));
    return r;
  }

  // Finds the operand's value, then follows the field chain from it: $x.A.B reads $x, then A of
  // that, then B of the result. Nil on the way ends the chain with nil, but a field that a record
  // can't supply is an error.
  Result<Value> EvalArg(const Arg& arg, const Value& dot, int line) {
    Value base;
    switch (arg.kind) {
      case Arg::Kind::kDot:
        base = dot;
        break;
      case Arg::Kind::kVariable: {
        bool found = false;
        for (size_t i = vars_.size(); i-- > base_;) {
          if (vars_[i].first == arg.name) {
            base = vars_[i].second;
            found = true;
            break;
          }
        }
        if (!found && arg.name == "$") base = vars_[base_].second;
        break;
      }
      case Arg::Kind::kFunc: {
        // A function used as an operand is called without arguments: in "f g", the result of g is
        // the argument of f.
        auto r = CallFunc(arg, {}, line);
        if (!r) return r;
        base = std::move(*r);
        break;
      }
      case Arg::Kind::kLiteral:
        return arg.literal;
      case Arg::Kind::kPipe: {
        auto r = EvalPipeline(*arg.pipe, dot, false);
        if (!r) return r;
        base = std::move(*r);
        break;
      }
    }
    for (const std::string& field : arg.fields) {
      if (base.IsNil()) return Value();  // fields of an absent value are absent
      if (base.kind() != Value::Kind::kRecord) {
        return Fail(ErrorHere(
            line, "can't evaluate field " + field + " in type " + std::string(base.KindName())));
      }
      auto f = base.Field(field);
      if (!f) return Fail(ErrorHere(line, "can't evaluate field " + field + " in type record"));
      base = std::move(*f);
    }
    return base;
  }

  // Without escapers the printed value is written as it is. Otherwise the text passes through the
  // escapers in order, and the two buffers swap the roles of input and output.
  void Emit(const Value& v, const std::vector<Escaper>& escapers) {
    if (escapers.empty()) {
      if (v.kind() == Value::Kind::kString) {
        sink_.Write(v.AsString());
        return;
      }
      out_.clear();
      AppendPrint(out_, v);
      sink_.Write(out_);
      return;
    }
    std::string_view text;
    size_t first = 0;
    // As the first escaper it receives the value itself, with its type. Later in the chain there
    // is just text, which Apply wraps as a string value.
    if (escapers[0] == Escaper::kJsValue) {
      out_.clear();
      JsValueEscape(out_, v);
      text = out_;
      first = 1;
    } else if (v.kind() == Value::Kind::kString) {
      text = v.AsString();
    } else {
      out_.clear();
      AppendPrint(out_, v);
      text = out_;
    }
    for (size_t i = first; i < escapers.size(); ++i) {
      // An escaper must not write into the buffer it reads. For the int 5 with two escapers, "5"
      // is printed to out_, the first escaper writes to spare_ and the second back to out_.
      std::string& dest = text.data() == out_.data() ? spare_ : out_;
      dest.clear();
      Apply(escapers[i], dest, text);
      text = dest;
    }
    if (!text.empty()) sink_.Write(text);
  }

  static void Apply(Escaper e, std::string& out, std::string_view s) {
    switch (e) {
      case Escaper::kHtml:
        return HtmlEscape(out, s);
      case Escaper::kHtmlUnquoted:
        return HtmlUnquotedEscape(out, s);
      case Escaper::kAttrName:
        return AttrNameFilter(out, s);
      case Escaper::kUrlFilter:
        return UrlFilter(out, s);
      case Escaper::kUrlNormalize:
        return UrlNormalize(out, s);
      case Escaper::kUrlQuery:
        return UrlQueryEscape(out, s);
      case Escaper::kJsValue:
        return JsValueEscape(out, Value::Ref(s));
      case Escaper::kJsString:
        return JsStringEscape(out, s);
      case Escaper::kJsRegexp:
        return JsRegexpEscape(out, s);
      case Escaper::kCss:
        return CssEscape(out, s);
      case Escaper::kCssValue:
        return CssValueFilter(out, s);
      case Escaper::kElide:
        return;
    }
  }

  Sink& sink_;
  std::vector<std::pair<std::string_view, Value>>& vars_;
  std::vector<Value>& args_;
  std::string& out_;
  std::string& spare_;
  size_t base_ = 0;  // first variable of the running template
  const Tree* tree_ = nullptr;
  int depth_ = 0;
};

}  // namespace

namespace {

// A throw skips the clean-up in Run and leaves entries on the stacks, which ExecuteTree clears
// afterwards. The message has no line, as the position is lost with the executor.
Status RunGuarded(const Tree& tree, Sink& sink, const Value& data, Scratch& scratch) {
  try {
    return Executor(sink, scratch).Run(tree, data);
  } catch (const std::exception& e) {
    // A sink or a value's accessor that throws (out of memory, say) fails the execution.
    return Fail("template: " + tree.parse_name + ": executing \"" + tree.name + "\": " + e.what());
  }
}

}  // namespace

Status ExecuteTree(const Tree& tree, Sink& sink, const Value& data) {
  thread_local Scratch cached;
  // A function may itself execute a template on this thread: that one gets fresh buffers.
  if (cached.busy) {
    Scratch fresh;
    return RunGuarded(tree, sink, data, fresh);
  }
  cached.busy = true;
  auto s = RunGuarded(tree, sink, data, cached);
  // Clearing keeps the vectors' capacity for the next execution.
  cached.vars.clear();  // drop references to the caller's data
  cached.args.clear();
  cached.busy = false;
  return s;
}

}  // namespace platform::tmpl::detail
