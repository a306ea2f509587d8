// The template engine on arbitrary input. The input is a template text and a data text joined
// by the first NUL byte (no NUL: all of it is both). The template is parsed, prepared and
// executed with the data in several shapes: nothing may crash, and an error is only ever an
// error value. Fixed templates then check that the data text cannot break out of its context:
// in HTML text and attribute values no '<', '>' or quote of the data survives unescaped, a URL
// attribute never starts with a scheme other than http, https or mailto, and a script string
// holds no quote, backslash-free line end or '<'.
//
// fuzz-link: platform_tmpl platform_text platform_base
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tmpl/set.h"

namespace {

namespace tmpl = platform::tmpl;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

std::string Run(std::string_view text, const tmpl::Value& data) {
  auto set = tmpl::Set::New();
  Check(set->Parse("t", text).has_value());
  tmpl::StringSink out;
  Check(set->Execute(out, "t", data).has_value());
  return out.str();
}

// The output between the fixed prefix and suffix around the action.
std::string_view Between(const std::string& out, std::string_view prefix, std::string_view suffix) {
  Check(out.size() >= prefix.size() + suffix.size());
  Check(out.compare(0, prefix.size(), prefix) == 0);
  Check(out.compare(out.size() - suffix.size(), suffix.size(), suffix) == 0);
  return std::string_view(out).substr(prefix.size(), out.size() - prefix.size() - suffix.size());
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void CheckContexts(std::string_view data) {
  tmpl::Value v = tmpl::Value::Ref(data);
  for (auto [prefix, suffix] :
       {std::pair{"<p>", "</p>"}, std::pair{"<title>", "</title>"}, std::pair{"<a title=\"", "\">"},
        std::pair{"<a title='", "'>"}, std::pair{"<a title=", ">"}}) {
    std::string out = Run(std::string(prefix) + "{{.}}" + suffix, v);
    std::string_view mid = Between(out, prefix, suffix);
    Check(mid.find_first_of("<>\"'") == std::string_view::npos);
    if (std::string_view(prefix) == "<a title=") {
      Check(mid.find_first_of(" \t\n\f\r=`") == std::string_view::npos);
    }
  }
  {
    std::string out = Run("<a href=\"{{.}}\">", v);
    std::string_view url = Between(out, "<a href=\"", "\">");
    Check(url.find_first_of("<>\"' ") == std::string_view::npos);
    size_t colon = url.find(':');
    if (colon != std::string_view::npos &&
        url.substr(0, colon).find('/') == std::string_view::npos) {
      std::string scheme;
      for (char c : url.substr(0, colon)) scheme += Lower(c);
      Check(scheme == "http" || scheme == "https" || scheme == "mailto");
    }
  }
  {
    std::string out = Run("<script>var s = \"{{.}}\";</script>", v);
    std::string_view s = Between(out, "<script>var s = \"", "\";</script>");
    Check(s.find_first_of("\"'<>\n\r") == std::string_view::npos);
  }
}

void ExecuteFuzzedTemplate(std::string_view text, std::string_view data) {
  auto set = tmpl::Set::New();
  tmpl::FuncMap funcs;
  funcs["f"] = {[](std::span<const tmpl::Value> args) -> platform::Result<tmpl::Value> {
                  return args.empty() ? tmpl::Value() : args[0];
                },
                tmpl::Func::kVariadic};
  Check(set->Funcs(std::move(funcs)).has_value());
  if (!set->Parse("t", text)) return;
  tmpl::ValueMap map;
  map["A"] = tmpl::Value::Ref(data);
  map["L"] = tmpl::Value(std::vector<tmpl::Value>{tmpl::Value::Ref(data), tmpl::Value(1)});
  const tmpl::Value shapes[] = {tmpl::Value::Ref(data), tmpl::Value(std::move(map)), tmpl::Value()};
  for (const auto& name : set->Names()) {
    for (const auto& shape : shapes) {
      tmpl::StringSink out;
      (void)set->Execute(out, name, shape);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  size_t nul = input.find('\0');
  std::string_view text = input.substr(0, nul);
  std::string_view data = nul == std::string_view::npos ? input : input.substr(nul + 1);
  ExecuteFuzzedTemplate(text, data);
  CheckContexts(data);
  return 0;
}
