// A set of named templates sharing one namespace and one function table, with contextual
// auto-escaping for HTML output. See README.md in this folder for the language.
//
//   auto set = Set::New();
//   set->Funcs({{"double", {[](std::span<const Value> a) -> Result<Value> { ... }, 1}}});
//   if (auto s = set->Parse("page.html", text); !s) ...   // "template: page.html:3: ..."
//   StringSink out;
//   auto s = set->Execute(out, "page.html", ValueOf(record));
//
// Lifecycle: register functions, parse every template, then execute. The first execution of a
// template works out the context (HTML text, attribute, URL, script, style ...) of each of its
// actions and those of the templates it calls, and fixes the escaping of each; the outcome,
// success or the error, is kept for the life of the set. Parsing after the first execution fails.
//
// Thread safety: Funcs and Parse must not run concurrently with anything else. Execute may be
// called from any number of threads at once: the lookup and the first-use preparation of a
// template take the set's mutex; the output is produced outside it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/tmpl/funcs.h"
#include "platform/tmpl/sink.h"
#include "platform/tmpl/value.h"

namespace platform::tmpl {

namespace detail {
struct Tree;
struct Derived;
}  // namespace detail

class Set {
 public:
  // An empty set. Its root template has the empty name and no content; it is never executed.
  static std::unique_ptr<Set> New();
  ~Set();
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  // Adds functions that templates may call, by name (a name of a built-in replaces it).
  // Fails once any template has been parsed, since parsed templates already resolved theirs.
  Status Funcs(FuncMap funcs);

  // Parses `text` as the template `name` and adds it, with every template it defines, to the
  // set. A template of the same name is replaced, unless the new body is only white space.
  // Calling a function that is neither registered nor built in is an error. On error nothing
  // is added. Fails after the first Execute.
  Status Parse(std::string_view name, std::string_view text);

  // Whether a template of that name is in the set.
  bool Lookup(std::string_view name) const;
  // The names of the set's templates, sorted (the root's empty name included).
  std::vector<std::string> Names() const;

  // Executes the template `name` with `data` as its dot and $, writing the output to `sink`
  // as it is produced. Fails with "template: no template \"NAME\" associated with the set",
  // with the preparation's error (the same on every call), or with the first action that
  // fails; output written before a failure stays written. `data` must outlive the call.
  Status Execute(Sink& sink, std::string_view name, const Value& data) const;

 private:
  Set();
  Result<const detail::Tree*> Prepare(std::string_view name) const;

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::tmpl
