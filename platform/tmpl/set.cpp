/*
 * Keeps parsed trees by name and turns them into escaped, executable trees on first use. Parse
 * feeds the tree map; Execute gets its tree from Prepare, which escapes it once, records the
 * outcome and hands the same outcome to later calls. Prepare also sets the flag that makes Parse
 * refuse further text, so recorded outcomes cannot fall behind the parsed trees.
 */
#include "platform/tmpl/set.h"

#include <map>

#include "platform/tmpl/analyze.h"
#include "platform/tmpl/exec.h"
#include "platform/tmpl/parse.h"

namespace platform::tmpl {

struct Set::State {
  FuncMap funcs;
  detail::TreeMap parsed;
  bool any_parsed = false;

  mutable std::mutex mu;
  // Guarded by mu.
  mutable bool executed = false;
  mutable detail::DerivedMap escaped;
  mutable std::map<std::string, Result<const detail::Tree*>, std::less<>> outcomes;
};

Set::Set() : state_(std::make_unique<State>()) {
  auto root = std::make_unique<detail::Tree>();
  state_->parsed.emplace("", std::move(root));
}

Set::~Set() = default;

std::unique_ptr<Set> Set::New() { return std::unique_ptr<Set>(new Set()); }

Status Set::Funcs(FuncMap funcs) {
  if (state_->any_parsed) return Fail("template: functions must be added before parsing");
  for (auto& [name, func] : funcs) {
    if (!func.fn) return Fail("template: function \"" + name + "\" is empty");
    state_->funcs[name] = std::move(func);
  }
  return {};
}

Status Set::Parse(std::string_view name, std::string_view text) {
  {
    // The lock covers only the flag. The tree map is changed outside it, which relies on callers
    // never running Parse beside another call.
    std::lock_guard lock(state_->mu);
    if (state_->executed) {
      return Fail("template: " + std::string(name) + ": cannot Parse after Execute");
    }
  }
  auto trees = detail::ParseTemplate(name, text, state_->funcs);
  // All trees are built before the first is stored, so a failure leaves the map as it was and
  // still lets Funcs run if nothing was parsed before.
  if (!trees) return Fail(trees.error());
  state_->any_parsed = true;
  for (auto& tree : *trees) {
    auto it = state_->parsed.find(tree->name);
    if (it != state_->parsed.end() && detail::IsEmptyTree(*tree)) continue;
    std::string key = tree->name;
    state_->parsed[key] = std::move(tree);
  }
  return {};
}

bool Set::Lookup(std::string_view name) const { return state_->parsed.contains(name); }

std::vector<std::string> Set::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, tree] : state_->parsed) names.push_back(name);
  return names;
}

Result<const detail::Tree*> Set::Prepare(std::string_view name) const {
  std::lock_guard lock(state_->mu);
  // Set before the name is checked, so executing an unknown name also ends parsing.
  state_->executed = true;
  if (auto it = state_->outcomes.find(name); it != state_->outcomes.end()) return it->second;
  if (!state_->parsed.contains(name)) {
    return Fail("template: no template \"" + std::string(name) + "\" associated with the set");
  }
  Result<const detail::Tree*> outcome =
      name.empty() ? Fail(std::string("template: \"\" is an incomplete or empty template"))
                   : detail::EscapeTemplate(name, state_->parsed, state_->escaped);
  // Errors are recorded as well. Because the mutex is held throughout, a second thread asking for
  // the same name waits and then finds this entry instead of escaping again.
  state_->outcomes.emplace(std::string(name), outcome);
  return outcome;
}

Status Set::Execute(Sink& sink, std::string_view name, const Value& data) const {
  auto tree = Prepare(name);
  if (!tree) return Fail(tree.error());
  return detail::ExecuteTree(**tree, sink, data);
}

}  // namespace platform::tmpl
