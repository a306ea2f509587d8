/*
 * Cuts template text into tokens in one forward pass. Run takes the text up to the next "{{" as
 * one token, then LexAction consumes the action, asking LexWord for one token at a time until the
 * closing delimiter. The methods share a position and a line counter, and a token carries the
 * value the counter has when it is emitted. The first error ends the pass and is returned in place
 * of the tokens.
 */
#include "platform/tmpl/lex.h"

#include <string>

#include "platform/text/ascii.h"

namespace platform::tmpl::detail {
namespace {

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kKeywords[] = {"if",     "else",     "end",   "range", "with",
                                          "define", "template", "block", "break", "continue"};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// The underscore counts as a letter, so _x is a single word.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

class Lexer {
 public:
  // Keeps a view, so the text must outlive the Lexer; the tokens own copies and may outlive both.
  explicit Lexer(std::string_view text) : text_(text) {}

  Result<std::vector<Token>> Run() {
    while (pos_ < text_.size()) {
      size_t open = text_.find(kLeftDelim, pos_);
      size_t end = open == std::string_view::npos ? text_.size() : open;
      // The marker needs white space after the '-': {{- 3}} trims, while {{-3}} is an action
      // holding the number -3.
      bool trim_left = open != std::string_view::npos && open + 3 < text_.size() &&
                       text_[open + 2] == '-' && IsSpace(text_[open + 3]);
      std::string_view text = text_.substr(pos_, end - pos_);
      if (trim_left) {
        while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
      }
      // Text that is empty or wholly trimmed away gives no token. Emitting before counting gives
      // the token the line its text starts on.
      if (!text.empty()) Emit(Token::Kind::kText, std::string(text), false);
      // The untrimmed range is counted, so newlines that were trimmed from the text still move the
      // line numbers after it.
      CountLines(pos_, end);
      pos_ = end;
      if (open == std::string_view::npos) break;
      pos_ += kLeftDelim.size() + (trim_left ? 2 : 0);
      if (auto s = LexAction(trim_left); !s) return Fail(s.error());
    }
    // The parser stops at this token and clamps its lookahead to it, so it has to be there even
    // for empty input.
    Emit(Token::Kind::kEof, "", false);
    return std::move(tokens_);
  }

 private:
  Error ErrorAt(std::string message) const {
    return Error(std::to_string(line_) + ": " + std::move(message));
  }

  void Emit(Token::Kind kind, std::string text, bool space_before) {
    tokens_.push_back(Token{kind, std::move(text), line_, space_before});
  }

  void CountLines(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) line_ += text_[i] == '\n';
  }

  // After the right delimiter with a trim marker: drop the white space that follows.
  void TrimAfter() {
    size_t start = pos_;
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
    CountLines(start, pos_);
  }

  // At " -}}" (white space, '-', "}}")? Returns the length of the marker with its delimiter.
  size_t RightTrimAt(size_t i) const {
    if (i >= text_.size() || !IsSpace(text_[i])) return 0;
    size_t j = i;
    while (j < text_.size() && IsSpace(text_[j])) ++j;
    // The length runs from i to just past the delimiter: for two spaces and "-}}", j is i + 2 and
    // the result is 5. A result of 0 means no marker.
    if (text_.substr(j, 3) == "-}}") return j + 3 - i;
    return 0;
  }

  Status LexComment() {
    int start_line = line_;
    size_t close = text_.find("*/", pos_ + 2);
    if (close == std::string_view::npos) {
      return Fail(Error(std::to_string(start_line) + ": unclosed comment"));
    }
    CountLines(pos_, close);
    pos_ = close + 2;
    if (text_.substr(pos_, 2) == kRightDelim) {
      pos_ += 2;
      return {};
    }
    if (size_t n = RightTrimAt(pos_)) {
      pos_ += n;
      TrimAfter();
      return {};
    }
    return Fail(ErrorAt("comment ends before closing delimiter"));
  }

  // Entered just past "{{" or its trim marker. On success the position is just past "}}" and,
  // after a trim marker, past the white space that follows.
  Status LexAction(bool trimmed_open) {
    size_t start = pos_;
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
    if (text_.substr(pos_, 2) == "/*" && (pos_ == start || trimmed_open)) return LexComment();
    CountLines(start, pos_);
    pos_ = start;
    Emit(Token::Kind::kLeft, "{{", false);
    int open_line = line_;
    bool space = false;
    while (true) {
      if (pos_ >= text_.size()) {
        return Fail(Error(std::to_string(open_line) + ": unclosed action"));
      }
      // Tested before the white space branch, which would otherwise skip the space and leave
      // LexWord to reject the lone '-'.
      if (size_t n = RightTrimAt(pos_)) {
        CountLines(pos_, pos_ + n);
        pos_ += n;
        Emit(Token::Kind::kRight, "}}", true);
        TrimAfter();
        return {};
      }
      char c = text_[pos_];
      // Reached at token boundaries only, since LexWord consumes a string whole: the "}}" in
      // {{"}}"}} does not close the action early.
      if (text_.substr(pos_, 2) == kRightDelim) {
        Emit(Token::Kind::kRight, "}}", space);
        pos_ += 2;
        return {};
      }
      if (IsSpace(c)) {
        if (c == '\n') ++line_;
        ++pos_;
        space = true;
        continue;
      }
      if (auto s = LexWord(space); !s) return s;
      space = false;
    }
  }

  // Consumes one token; the caller has ruled out white space and the end of the text. The parser
  // uses `space` to tell .A.B, one operand, from .A .B, which is two.
  Status LexWord(bool space) {
    char c = text_[pos_];
    switch (c) {
      case '|':
        ++pos_;
        Emit(Token::Kind::kPipe, "|", space);
        return {};
      case '(':
        ++pos_;
        Emit(Token::Kind::kLParen, "(", space);
        return {};
      case ')':
        ++pos_;
        Emit(Token::Kind::kRParen, ")", space);
        return {};
      case ',':
        ++pos_;
        Emit(Token::Kind::kComma, ",", space);
        return {};
      case '=':
        ++pos_;
        Emit(Token::Kind::kAssign, "=", space);
        return {};
      case ':':
        if (text_.substr(pos_, 2) != ":=") return Fail(ErrorAt("expected :="));
        pos_ += 2;
        Emit(Token::Kind::kDeclare, ":=", space);
        return {};
      case '"':
        return LexQuoted(space);
      case '`':
        return LexRaw(space);
      case '$': {
        size_t end = pos_ + 1;
        while (end < text_.size() && IsAlnum(text_[end])) ++end;
        Emit(Token::Kind::kVar, std::string(text_.substr(pos_, end - pos_)), space);
        pos_ = end;
        return {};
      }
      case '.': {
        // Decided before fields, because IsAlnum accepts digits and .5 would otherwise become a
        // field named 5.
        if (pos_ + 1 < text_.size() && IsDigit(text_[pos_ + 1])) return LexNumber(space);
        size_t end = pos_ + 1;
        while (end < text_.size() && IsAlnum(text_[end])) ++end;
        if (end == pos_ + 1) {
          Emit(Token::Kind::kDot, ".", space);
        } else {
          Emit(Token::Kind::kField, std::string(text_.substr(pos_ + 1, end - pos_ - 1)), space);
        }
        pos_ = end;
        return {};
      }
      default:
        break;
    }
    // A sign belongs to the number right after it. There is no minus operator, so a lone '-' falls
    // through to the error at the end.
    if (IsDigit(c) || ((c == '-' || c == '+') && pos_ + 1 < text_.size() &&
                       (IsDigit(text_[pos_ + 1]) || text_[pos_ + 1] == '.'))) {
      return LexNumber(space);
    }
    if (IsAlpha(c)) {
      size_t end = pos_;
      while (end < text_.size() && IsAlnum(text_[end])) ++end;
      std::string word(text_.substr(pos_, end - pos_));
      pos_ = end;
      Token::Kind kind = Token::Kind::kIdent;
      if (word == "true" || word == "false") kind = Token::Kind::kBool;
      if (word == "nil") kind = Token::Kind::kNil;
      for (std::string_view k : kKeywords) {
        if (word == k) kind = Token::Kind::kKeyword;
      }
      Emit(kind, std::move(word), space);
      return {};
    }
    return Fail(ErrorAt(std::string("unexpected \"") + c + "\" in command"));
  }

  Status LexNumber(bool space) {
    size_t end = pos_;
    if (text_[end] == '-' || text_[end] == '+') ++end;
    // Takes the longest run that might be a number and leaves judging it to the parser, so 12ab is
    // one token that is rejected there. A sign joins only after e or E: 1e-5 is one token, 1-2 is
    // two.
    while (end < text_.size() && (IsAlnum(text_[end]) || text_[end] == '.' ||
                                  ((text_[end] == '-' || text_[end] == '+') &&
                                   (text_[end - 1] == 'e' || text_[end - 1] == 'E')))) {
      ++end;
    }
    Emit(Token::Kind::kNumber, std::string(text_.substr(pos_, end - pos_)), space);
    pos_ = end;
    return {};
  }

  Status LexQuoted(bool space) {
    std::string value;
    size_t i = pos_ + 1;
    while (true) {
      // A raw newline is an error here, which is why this method has no lines to count.
      if (i >= text_.size() || text_[i] == '\n') return Fail(ErrorAt("unterminated quoted string"));
      char c = text_[i++];
      if (c == '"') break;
      if (c != '\\') {
        value += c;
        continue;
      }
      if (i >= text_.size()) return Fail(ErrorAt("unterminated quoted string"));
      char e = text_[i++];
      switch (e) {
        case 'n':
          value += '\n';
          break;
        case 't':
          value += '\t';
          break;
        case 'r':
          value += '\r';
          break;
        case '\\':
        case '"':
        case '\'':
          value += e;
          break;
        case 'x': {
          // Needs two hex digits: \x41 gives 4 * 16 + 1 = 65, which is 'A'.
          int hi = i < text_.size() ? text::HexDigitValue(text_[i]) : -1;
          int lo = i + 1 < text_.size() ? text::HexDigitValue(text_[i + 1]) : -1;
          if (hi < 0 || lo < 0) return Fail(ErrorAt("invalid escape in quoted string"));
          value += static_cast<char>(hi * 16 + lo);
          i += 2;
          break;
        }
        default:
          return Fail(ErrorAt(std::string("invalid escape \\") + e + " in quoted string"));
      }
    }
    Emit(Token::Kind::kString, std::move(value), space);
    pos_ = i;
    return {};
  }

  Status LexRaw(bool space) {
    size_t close = text_.find('`', pos_ + 1);
    if (close == std::string_view::npos) return Fail(ErrorAt("unterminated raw quoted string"));
    // Emitted before counting, so a string over several lines carries the line it opens on.
    // Nothing is decoded; a backslash stays a backslash.
    Emit(Token::Kind::kString, std::string(text_.substr(pos_ + 1, close - pos_ - 1)), space);
    CountLines(pos_, close);
    pos_ = close + 1;
    return {};
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
  std::vector<Token> tokens_;
};

}  // namespace

Result<std::vector<Token>> Lex(std::string_view text) { return Lexer(text).Run(); }

}  // namespace platform::tmpl::detail
