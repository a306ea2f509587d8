/*
 * Walks a template tree in output order, carrying the context from node to node, and stores in
 * each text and action node what that context calls for. Template calls go through EscapeCall,
 * which clones the callee once per start context and remembers where its output ends, so a later
 * call in the same context reuses the result. Branches and loop passes must end in contexts that
 * Join can merge, or the whole template fails. New trees gather in the Analyzer's pending map and
 * move to the caller's map only once the entry template has succeeded.
 */
#include "platform/tmpl/analyze.h"

#include <vector>

namespace platform::tmpl::detail {
namespace {

class Analyzer {
 public:
  Analyzer(const TreeMap& parsed, const DerivedMap& committed)
      : parsed_(parsed), committed_(committed) {}

  DerivedMap& pending() { return pending_; }

  // Escapes template `name` starting in `c`; sets *callee to the derived tree and returns the
  // context its output ends in.
  Result<Context> EscapeCall(const std::string& name, const Context& c, const Tree** callee,
                             const Tree* caller, int line) {
    // The NUL keeps the end of the name apart from the start of the context key, so name "a" with
    // key "bc" differs from "ab" with "c".
    std::string key = name + '\0' + c.Key();
    if (auto it = committed_.find(key); it != committed_.end()) {
      *callee = it->second.tree.get();
      return it->second.end;
    }
    // Trees made during this run: a finished one gives its recorded end, one still being walked
    // only an assumed end.
    if (auto it = pending_.find(key); it != pending_.end()) {
      *callee = it->second.tree.get();
      if (auto p = in_progress_.find(key); p != in_progress_.end()) {
        // A recursive call: assume the template ends where it started, checked below.
        p->second = true;
        return c;
      }
      return it->second.end;
    }
    auto original = parsed_.find(name);
    if (original == parsed_.end()) {
      // Only the entry template has no caller, and so no calling line to report.
      if (caller == nullptr)
        return Fail("template: no template \"" + name + "\" associated with the set");
      return Fail(ErrorAt(*caller, line, "no such template \"" + name + "\""));
    }
    // The parsed tree serves every start context, so the results of this one go on a clone.
    auto tree = std::make_unique<Tree>();
    tree->name = original->second->name;
    tree->parse_name = original->second->parse_name;
    tree->root = CloneList(original->second->root);
    Tree* raw = tree.get();
    // Registered before the walk, so that a recursive call finds this entry instead of cloning
    // without end. The end stored here is provisional. Moving the unique_ptr leaves the Tree where
    // it is, so raw stays valid.
    pending_[key] = Derived{std::move(tree), c};
    in_progress_[key] = false;
    *callee = raw;
    auto end = EscapeList(raw->root, c, *raw);
    bool recursed = in_progress_[key];
    in_progress_.erase(key);
    if (!end) return end;
    // The text after each inner call was analysed as if the call ended in c. That holds only if
    // the template really does end in c; one that calls itself in text and ends inside a tag is
    // refused here.
    if (recursed && !(*end == c)) {
      return Fail("template: " + raw->parse_name + ": cannot compute output context for template " +
                  name + ": it ends in " + end->Describe() + " when it starts in " + c.Describe());
    }
    pending_[key].end = *end;
    return end;
  }

 private:
  static Error ErrorAt(const Tree& t, int line, std::string_view message) {
    return Error("template: " + t.parse_name + ":" + std::to_string(line) + ": " +
                 std::string(message));
  }

  Result<Context> EscapeList(NodeList& list, Context c, const Tree& t) {
    for (auto& node : list) {
      auto next = EscapeNode(*node, c, t);
      if (!next) return next;
      c = *next;
    }
    return c;
  }

  Result<Context> EscapeNode(Node& node, const Context& c, const Tree& t) {
    switch (node.kind) {
      case Node::Kind::kText: {
        // A loop body can be walked twice, and text from the first pass must not remain under the
        // second.
        node.text.clear();
        auto next = TransitionText(c, node.source, &node.text);
        if (!next) return Fail(ErrorAt(t, node.line, next.error().message()));
        return next;
      }
      case Node::Kind::kAction:
        return EscapeAction(node, c, t);
      case Node::Kind::kIf:
      case Node::Kind::kWith:
        return EscapeBranches(node, c, t);
      case Node::Kind::kRange:
        return EscapeRange(node, c, t);
      case Node::Kind::kTemplate:
        return EscapeCall(node.name, c, &node.callee, &t, node.line);
      case Node::Kind::kBreak:
      case Node::Kind::kContinue:
        // Notes the context at the point of exit for EscapeLoopBody to join with the end of the
        // body. The walk then goes on in c through the nodes that follow.
        if (!loop_exits_.empty()) loop_exits_.back().push_back(c);
        return c;
    }
    return c;
  }

  Result<Context> EscapeAction(Node& node, Context c, const Tree& t) {
    node.escapers.clear();
    if (!node.pipe->decls.empty()) return c;  // a declaration writes nothing
    auto esc = EscapersFor(c);
    if (!esc) return Fail(ErrorAt(t, node.line, esc.error().message()));
    // "{{.X | html}}" in text already escapes exactly as the escaper would.
    const Arg& last = node.pipe->cmds.back().args[0];
    // Escaping twice would turn & into &amp; and then into &amp;amp;. The escaper is dropped only
    // when kHtml is the sole one; with any other set the action keeps them all.
    if (last.special == Arg::Special::kHtml && esc->size() == 1 && (*esc)[0] == Escaper::kHtml) {
      esc->clear();
    }
    node.escapers = std::move(*esc);
    return c;
  }

  static std::string_view KindWord(const Node& node) {
    return node.kind == Node::Kind::kIf     ? "{{if}}"
           : node.kind == Node::Kind::kWith ? "{{with}}"
                                            : "{{range}}";
  }

  Result<Context> JoinOrFail(const Context& a, const Context& b, const Node& node, const Tree& t,
                             std::string_view prefix = "") {
    auto j = Join(a, b);
    if (!j) {
      return Fail(ErrorAt(t, node.line,
                          std::string(prefix) + std::string(KindWord(node)) +
                              " branches end in different contexts: " + a.Describe() + ", " +
                              b.Describe()));
    }
    return *j;
  }

  // Both arms start in c. An empty else list also ends in c, so the body of an {{if}} without an
  // else must end in a context that joins with c.
  Result<Context> EscapeBranches(Node& node, const Context& c, const Tree& t) {
    auto body = EscapeList(node.list, c, t);
    if (!body) return body;
    auto other = EscapeList(node.else_list, c, t);
    if (!other) return other;
    return JoinOrFail(*body, *other, node, t);
  }

  // Looks for one context that holds at the top of every pass. If the first walk does not end in
  // c, the body is walked again from the join of c and that end, overwriting the first results.
  // The second walk must join back to the same context, or no single set of escapers would suit
  // all passes. The else list runs instead of the loop, so it starts in c.
  Result<Context> EscapeRange(Node& node, const Context& c, const Tree& t) {
    auto body = EscapeLoopBody(node, c, t);
    if (!body) return body;
    Context start = c;
    if (!(*body == c)) {
      // The body's output may follow itself: it must also fit where it ends.
      auto joined = JoinOrFail(c, *body, node, t, "on range loop re-entry: ");
      if (!joined) return joined;
      start = *joined;
      auto again = EscapeLoopBody(node, start, t);
      if (!again) return again;
      auto fixed = Join(start, *again);
      if (!fixed || !(*fixed == start)) {
        return Fail(
            ErrorAt(t, node.line,
                    "on range loop re-entry: {{range}} branches end in different contexts: " +
                        start.Describe() + ", " + again->Describe()));
      }
    }
    auto other = EscapeList(node.else_list, c, t);
    if (!other) return other;
    return JoinOrFail(start, *other, node, t);
  }

  Result<Context> EscapeLoopBody(Node& node, const Context& c, const Tree& t) {
    // One frame per nested loop, so that an exit counts for the innermost loop only. It is popped
    // before the error check, which keeps the stack balanced on failure too.
    loop_exits_.emplace_back();
    auto body = EscapeList(node.list, c, t);
    std::vector<Context> exits = std::move(loop_exits_.back());
    loop_exits_.pop_back();
    if (!body) return body;
    Context end = *body;
    for (const Context& exit : exits) {
      auto j = JoinOrFail(end, exit, node, t);
      if (!j) return j;
      end = *j;
    }
    return end;
  }

  const TreeMap& parsed_;
  const DerivedMap& committed_;
  DerivedMap pending_;
  std::map<std::string, bool> in_progress_;  // key -> whether a recursive call relied on it
  std::vector<std::vector<Context>> loop_exits_;
};

}  // namespace

Result<const Tree*> EscapeTemplate(std::string_view name, const TreeMap& parsed,
                                   DerivedMap& escaped) {
  Analyzer analyzer(parsed, escaped);
  const Tree* tree = nullptr;
  auto end = analyzer.EscapeCall(std::string(name), Context{}, &tree, nullptr, 0);
  if (!end) return Fail(end.error());
  // Only the entry template is held to this. A callee may end in another context, which its caller
  // then continues from.
  if (!(*end == Context{})) {
    return Fail("template: " + tree->parse_name + ": \"" + std::string(name) +
                "\" ends in a non-text context: " + end->Describe());
  }
  // Each move hands over the pointer and not the Tree, so `tree` and the callee pointers inside
  // the nodes stay valid.
  for (auto& [key, derived] : analyzer.pending()) escaped.emplace(key, std::move(derived));
  return tree;
}

}  // namespace platform::tmpl::detail
