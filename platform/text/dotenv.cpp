#include "platform/text/dotenv.h"

#include <cstdlib>

#include "platform/os/read_file.h"
#include "platform/text/unicode.h"

namespace platform::text {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}
// Narrower than IsKeyChar: a key such as "db.host" can be set, but a reference can only name keys
// made of upper-case letters, digits and '_'.
bool IsReferenceNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The longest value a definition may reach once its references are replaced: the kernel passes
// no longer environment string to a program it starts (MAX_ARG_STRLEN), and the bound keeps a
// file of a few lines that double a value on each one ("A=$A$A") from exhausting memory.
constexpr size_t kMaxValueBytes = 128 * 1024;

class DotenvParser {
 public:
  explicit DotenvParser(std::string_view content) : s_(content) {}

  Result<std::map<std::string, std::string>> Run() {
    while (pos_ < s_.size()) {
      if (auto st = Line(); !st) return Fail(st.error().Wrap("line " + std::to_string(line_)));
    }
    return std::move(vars_);
  }

 private:
  size_t LineEnd(size_t from) const {
    size_t e = s_.find('\n', from);
    return e == std::string_view::npos ? s_.size() : e;
  }

  // Moves to the line after the one holding `at`.
  void NextLineAfter(size_t at) {
    size_t e = LineEnd(at);
    for (size_t i = pos_; i < e; ++i) line_ += s_[i] == '\n';
    // May end up one past the end of the text when the last line has no newline; Run's loop
    // condition covers that.
    pos_ = e + 1;
    ++line_;
  }

  Status Line() {
    const size_t end = LineEnd(pos_);
    std::string_view line = s_.substr(pos_, end - pos_);
    std::string_view content = TrimSpace(line);
    if (content.empty() || content.front() == '#') {
      NextLineAfter(pos_);
      return {};
    }
    size_t i = pos_;
    while (i < end && IsBlank(s_[i])) ++i;
    if (s_.compare(i, 6, "export") == 0 && i + 6 < end && IsBlank(s_[i + 6])) {
      i += 6;
      while (i < end && IsBlank(s_[i])) ++i;
    }
    size_t key_start = i;
    while (i < end && IsKeyChar(s_[i])) ++i;
    if (i == key_start) return Fail("expected a key of letters, digits, '_' or '.'");
    std::string key(s_.substr(key_start, i - key_start));
    while (i < end && IsBlank(s_[i])) ++i;
    if (i == end || (s_[i] != '=' && s_[i] != ':'))
      return Fail("expected '=' or ':' after the key");
    const size_t after_separator = ++i;
    while (i < end && IsBlank(s_[i])) ++i;

    std::string value;
    size_t last = pos_;  // a position on the definition's last line
    if (i < end && (s_[i] == '\'' || s_[i] == '"')) {
      auto close = s_[i] == '\'' ? SingleQuoted(i, value) : DoubleQuoted(i, value);
      if (!close) return Fail(close.error());
      if (auto st = OnlyCommentAfter(*close + 1); !st) return st;
      last = *close;
    } else {
      // From the separator on, so that a # right after the blanks that follow it starts a comment.
      Unquoted(s_.substr(after_separator, end - after_separator), value);
    }
    if (value_too_long_) {
      return Fail("value longer than " + std::to_string(kMaxValueBytes) +
                  " bytes once its references are replaced");
    }
    NextLineAfter(last);
    vars_[std::move(key)] = std::move(value);
    return {};
  }

  // The value between the quote at `open` and the next one; returns the closing quote's index.
  Result<size_t> SingleQuoted(size_t open, std::string& value) const {
    size_t close = s_.find('\'', open + 1);
    if (close == std::string_view::npos) return Fail("unclosed single quote");
    // Taken literally: backslashes and '$' have no meaning between single quotes.
    value.assign(s_.substr(open + 1, close - open - 1));
    return close;
  }

  Result<size_t> DoubleQuoted(size_t open, std::string& value) {
    for (size_t i = open + 1; i < s_.size();) {
      char c = s_[i];
      if (c == '"') return i;
      if (c == '\\') {
        if (i + 1 == s_.size()) break;
        char e = s_[i + 1];
        value.push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : e);
        i += 2;
      } else if (c == '$') {
        i = Reference(s_, i, value);
      } else {
        value.push_back(c);
        ++i;
      }
    }
    return Fail("unclosed double quote");
  }

  void Unquoted(std::string_view rest, std::string& value) {
    for (size_t j = 1; j < rest.size(); ++j) {
      if (rest[j] == '#' && IsBlank(rest[j - 1])) {
        rest = rest.substr(0, j);
        break;
      }
    }
    rest = TrimSpace(rest);
    for (size_t j = 0; j < rest.size();) {
      if (rest[j] == '$') {
        j = Reference(rest, j, value);
      } else {
        value.push_back(rest[j++]);
      }
    }
  }

  Status OnlyCommentAfter(size_t from) const {
    size_t end = LineEnd(from);
    size_t i = from;
    while (i < end && IsBlank(s_[i])) ++i;
    if (i == end || s_[i] == '#' || TrimSpace(s_.substr(i, end - i)).empty()) return {};
    return Fail("unexpected text after the closing quote");
  }

  // At the '$' at text[i]: appends the referenced value (or the '$' itself when no reference
  // starts here) and returns the index after what it took.
  size_t Reference(std::string_view text, size_t i, std::string& value) {
    bool braced = i + 1 < text.size() && text[i + 1] == '{';
    size_t name_start = i + (braced ? 2 : 1);
    size_t j = name_start;
    while (j < text.size() && IsReferenceNameChar(text[j])) ++j;
    bool complete = j > name_start && (!braced || (j < text.size() && text[j] == '}'));
    if (!complete) {
      value.push_back('$');
      return i + 1;
    }
    auto it = vars_.find(std::string(text.substr(name_start, j - name_start)));
    if (it != vars_.end()) {
      if (value.size() + it->second.size() > kMaxValueBytes) {
        value_too_long_ = true;
      } else {
        value.append(it->second);
      }
    }
    return braced ? j + 1 : j;
  }

  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
  bool value_too_long_ = false;
  std::map<std::string, std::string> vars_;
};

}  // namespace

Result<std::map<std::string, std::string>> ParseDotenv(std::string_view content) {
  // The environment cannot hold a NUL byte: a value with one would arrive cut short.
  if (content.find('\0') != std::string_view::npos) return Fail("dotenv: NUL byte in the file");
  auto vars = DotenvParser(content).Run();
  if (!vars) return Fail(vars.error().Wrap("dotenv"));
  return vars;
}

void LoadDotenv(const std::filesystem::path& path) {
  auto content = os::ReadFile(path);
  if (!content) return;
  auto vars = ParseDotenv(*content);
  if (!vars) return;
  for (const auto& [key, value] : *vars) ::setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
}

}  // namespace platform::text
