/*
 * Builds one template set from a directory. The two template functions are registered first, then
 * the matching names are collected and sorted, and each file is read and parsed under its base
 * name. A failed read or parse returns the error in place of the set.
 */
#include "internal/nps/templates.h"

#include <dirent.h>

#include <algorithm>
#include <vector>

#include "platform/os/read_file.h"

namespace nps {
namespace {

using platform::tmpl::Func;
using platform::tmpl::Value;

// seq can be asked for any range; beyond this it refuses instead of exhausting memory.
constexpr int64_t kMaxSeqLength = 1'000'000;

platform::Result<Value> seq(std::span<const Value> args) {
  if (args[0].kind() != Value::Kind::kInt || args[1].kind() != Value::Kind::kInt)
    return platform::Fail("seq: start and end must be integers");
  int64_t start = args[0].AsInt(), end = args[1].AsInt();
  std::vector<Value> out;
  if (end < start) return Value(std::move(out));
  // end - start cannot overflow once both are compared in unsigned arithmetic.
  uint64_t count = static_cast<uint64_t>(end) - static_cast<uint64_t>(start) + 1;
  // The full int64 range has 2^64 integers, so its count wraps to 0; without the zero test it
  // would pass as an empty range.
  if (count == 0 || count > static_cast<uint64_t>(kMaxSeqLength))
    return platform::Fail("seq: range too large");
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i)
    out.emplace_back(static_cast<int64_t>(static_cast<uint64_t>(start) + i));
  return Value(std::move(out));
}

platform::Result<Value> noteEq(std::span<const Value> args) {
  if (args[1].kind() != Value::Kind::kInt)
    return platform::Fail("noteEq: value must be an integer");
  // An absent score equals no number, but a non-integer second argument has already failed by
  // here, score or not.
  if (args[0].IsNil()) return Value(false);
  if (args[0].kind() != Value::Kind::kInt)
    return platform::Fail("noteEq: score must be an integer");
  return Value(args[0].AsInt() == args[1].AsInt());
}

// The names of the entries of `dir` that match "*.html", sorted by their bytes.
std::vector<std::string> matchingNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened gives an empty list, which ParseTemplateDir turns into its
  // "matches no files" error.
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // The size test comes first because size() - 5 would wrap for a shorter name and substr would
    // throw.
    if (name.size() >= 5 && name.substr(name.size() - 5) == ".html") names.emplace_back(name);
  }
  ::closedir(d);
  // readdir promises no order; sorting keeps the parse order, and so which bad file is reported
  // first, the same on every machine.
  std::sort(names.begin(), names.end());
  return names;
}

platform::tmpl::FuncMap templateFuncs() {
  return {{"seq", Func{seq, 2}}, {"noteEq", Func{noteEq, 2}}};
}

}  // namespace

platform::Result<std::shared_ptr<const platform::tmpl::Set>> ParseTemplateDir(
    std::string_view dir) {
  std::shared_ptr<platform::tmpl::Set> set = platform::tmpl::Set::New();
  if (auto funcs = set->Funcs(templateFuncs()); !funcs) return platform::Fail(funcs.error());
  std::string pattern = std::string(dir) + "/*.html";
  auto names = matchingNames(std::string(dir));
  if (names.empty())
    return platform::Fail("template: pattern matches no files: \"" + pattern + "\"");
  for (const auto& name : names) {
    std::string path = std::string(dir) + "/" + name;
    auto text = platform::os::ReadFile(path);
    if (!text) return platform::Fail(text.error().Wrap("read " + path));
    if (auto parsed = set->Parse(name, *text); !parsed) return platform::Fail(parsed.error());
  }
  return std::shared_ptr<const platform::tmpl::Set>(std::move(set));
}

}  // namespace nps
