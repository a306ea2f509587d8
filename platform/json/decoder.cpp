/*
 * Decodes one JSON object into the fields behind a list of slots, as a state machine that can
 * pause at any byte and resume with the next chunk. Feed dispatches on mode_ to a step that takes
 * bytes and sets the next mode. The Start functions set up a token's state, and ValueDone returns
 * to the mode of the enclosing container. A finished key leaves its slot in member_, through which
 * the following value is stored; without a slot the value is only checked. Fields are written
 * while reading, so a failed decode leaves the earlier ones changed.
 */
#include "platform/json/decoder.h"

#include <cstring>
#include <limits>

#include "platform/json/byte_scan.h"
#include "platform/text/ascii.h"
#include "platform/text/unicode.h"

namespace platform::json {
namespace {

using detail::EqualAsciiFold;
using detail::IsAscii;
using detail::IsDigit;
using detail::IsJsonSpace;
using detail::kHighBits;
using detail::PlainRun;
using detail::SameBytes;
using detail::SkipSpace;

}  // namespace

Decoder::Decoder(std::span<const Slot> slots) : slots_(slots) {}

// Each turn of the loop takes bytes, changes mode_ or fails, so it ends. A number, for instance,
// stops at the byte after it without taking that byte, but has already moved mode_ on for the next
// turn.
size_t Decoder::Feed(std::string_view chunk) {
  const char* p = chunk.data();
  const char* const end = p + chunk.size();
  chunk_begin_ = p;
  while (p < end && mode_ < Mode::kDone) {
    switch (mode_) {
      case Mode::kString:
        p = ScanString(p, end);
        break;
      case Mode::kEscape:
        p = Escape(p);
        break;
      case Mode::kUnicodeEscape:
        p = UnicodeEscape(p, end);
        break;
      case Mode::kLiteral:
        p = Literal(p, end);
        break;
      case Mode::kNumber:
        p = Number(p, end);
        break;
      default:
        if (IsJsonSpace(*p)) {
          p = SkipSpace(p + 1, end);
          break;
        }
        p = Structural(p, end);
        break;
    }
  }
  size_t taken = static_cast<size_t>(p - chunk.data());
  // Added only after the loop: until then consumed_ counts the bytes before this chunk, which
  // FailAt relies on for its offsets.
  consumed_ += taken;
  return taken;
}

// An earlier failure keeps its own error; only an input that stopped midway gets the new one.
Status Decoder::Finish() {
  if (mode_ == Mode::kDone) return {};
  if (mode_ != Mode::kFailed) {
    // With both pointers null their difference is 0, so the reported offset is consumed_, the
    // length of the whole input.
    chunk_begin_ = nullptr;
    FailAt(nullptr, "unexpected end of input");
  }
  return Fail(error_);
}

void Decoder::FailAt(const char* p, std::string_view reason) {
  // Offsets count from 0 across chunks: after a first chunk of 10 bytes, a failure at index 3 of
  // the second is reported as offset 13.
  size_t offset = consumed_ + static_cast<size_t>(p - chunk_begin_);
  std::string text = "json: offset ";
  text.append(std::to_string(offset)).append(": ").append(reason);
  error_ = Error(std::move(text));
  mode_ = Mode::kFailed;
}

// One non-space byte in a structural state. The common sequences (',' then a key, ':' then a
// value) go straight on to the next token.
const char* Decoder::Structural(const char* p, const char* end) {
  const char c = *p;
  switch (mode_) {
    case Mode::kTopValue:
      if (c == '{') {
        // The depth is 0 here, so the depth limit cannot fail this call and mode_ needs no check,
        // unlike in StartGenericValue.
        OpenContainer(false, p);
        return p + 1;
      }
      if (c == 'n') {
        StartLiteral("ull", LiteralAction::kNone, nullptr);
        return p + 1;
      }
      FailAt(p, "the value is neither an object nor null");
      return p;
    case Mode::kValue:
      return StartValue(p, end);
    case Mode::kFirstElementOrEnd:
      if (c == ']') {
        CloseContainer();
        return p + 1;
      }
      return StartValue(p, end);
    // Only this mode accepts '}' in place of a key. After a comma the mode is kKey, so the
    // trailing comma in {"a":"b",} fails with "expected a member key".
    case Mode::kFirstKeyOrEnd:
      if (c == '}') {
        CloseContainer();
        return p + 1;
      }
      [[fallthrough]];
    case Mode::kKey:
      if (c == '"') {
        // Only the members of the record itself, at depth 1, can be fields. Deeper keys take the
        // role kSkip, so an inner "id" is never matched to a field named "id".
        if (depth_ == 1) {
          const char* q = PlainMembers(p, end);
          // Any progress goes back to Feed, which calls again at the member where the fast path
          // stopped. That second call returns p at once, and the member then falls through to the
          // general path below.
          if (q != p || (mode_ != Mode::kKey && mode_ != Mode::kFirstKeyOrEnd)) return q;
        }
        StartString(depth_ == 1 ? StringRole::kKey : StringRole::kSkip, /*is_key=*/true);
        // mode_ is already kString, so when the quote is the chunk's last byte the next Feed
        // continues inside the string.
        return p + 1 < end ? ScanString(p + 1, end) : p + 1;
      }
      FailAt(p, "expected a member key");
      return p;
    case Mode::kColon:
      if (c == ':') {
        mode_ = Mode::kValue;
        const char* q = SkipSpace(p + 1, end);
        return q < end ? StartValue(q, end) : q;
      }
      FailAt(p, "expected ':' after a member key");
      return p;
    case Mode::kAfterMember:
      if (c == ',') {
        mode_ = Mode::kKey;
        const char* q = SkipSpace(p + 1, end);
        // This nests one call at most: mode_ is now kKey, and that case does not call Structural
        // again.
        return q < end ? Structural(q, end) : q;
      }
      if (c == '}') {
        CloseContainer();
        return p + 1;
      }
      FailAt(p, "expected ',' or '}' after a member");
      return p;
    case Mode::kAfterElement:
      if (c == ',') {
        // kValue does not accept ']', so [1,] fails, while an empty array is handled by
        // kFirstElementOrEnd.
        mode_ = Mode::kValue;
        return p + 1;
      }
      if (c == ']') {
        CloseContainer();
        return p + 1;
      }
      FailAt(p, "expected ',' or ']' after an element");
      return p;
    default:
      FailAt(p, "internal: unexpected state");
      return p;
  }
}

[[gnu::always_inline]] inline  // The fast path for the common body: record members whose key and
                               // string value lie wholly in
    // this chunk, without escapes. It applies each such member (the same outcome as the general
    // path), and stops before the first member it does not handle, leaving it to the general path.
    const char*
    Decoder::PlainMembers(const char* p, const char* end) {
  const char* member = p;  // at the member's opening quote
  // In {"a":"x","b":1} with text field a, the first turn stores "x" and sets kKey at the comma.
  // The second finds '1' where it needs a quote and returns b's opening quote. Up to the slot
  // lookup a turn changes no state, so the general path can read the same member again from its
  // start.
  for (;;) {
    uint64_t seen = 0;
    const char* key_end = PlainRun(member + 1, end, seen);
    if (key_end == end || *key_end != '"') return member;
    const char* q = SkipSpace(key_end + 1, end);
    if (q == end || *q != ':') return member;
    q = SkipSpace(q + 1, end);
    if (q == end || *q != '"') return member;
    // Cleared so that only the value's bytes, not the key's, decide whether the text needs a UTF-8
    // repair.
    seen = 0;
    const char* value_end = PlainRun(q + 1, end, seen);
    if (value_end == end || *value_end != '"') return member;

    const Slot* slot =
        FindSlot(std::string_view(member + 1, static_cast<size_t>(key_end - member - 1)));
    std::string* text = nullptr;
    if (slot != nullptr) {
      if (slot->kind == Slot::Kind::kText) {
        text = static_cast<std::string*>(slot->target);
      } else if (slot->kind == Slot::Kind::kOptionalText) {
        text = &static_cast<std::optional<std::string>*>(slot->target)->emplace();
      } else {
        // FindSlot may have moved next_slot_ by now. That is harmless, since it is only a hint and
        // the general path's lookup falls back to scanning all slots.
        return member;  // a type error: the general path reports it
      }
      text->assign(q + 1, static_cast<size_t>(value_end - q - 1));
      if (seen & kHighBits) text::RepairUtf8(*text);
    }

    q = SkipSpace(value_end + 1, end);
    member_ = nullptr;
    if (q < end && *q == '}') {
      CloseContainer();
      return q + 1;
    }
    // Either the chunk ended or the byte is wrong here; kAfterMember lets Structural resume or
    // report it.
    if (q == end || *q != ',') {
      mode_ = Mode::kAfterMember;
      return q;
    }
    mode_ = Mode::kKey;
    q = SkipSpace(q + 1, end);
    if (q == end || *q != '"') return q;
    member = q;
  }
}

const char* Decoder::StartValue(const char* p, const char* end) {
  // At depth 1 the values are the record's members; deeper ones belong to skipped members.
  if (depth_ == 1 && member_ != nullptr) return StartMemberValue(*member_, p, end);
  return StartGenericValue(p, end);
}

// Starts the value of a known field. The target is bound here, before the value is read, so a
// value split over chunks keeps going to the same field. A first byte that does not suit the
// field's kind fails at once.
const char* Decoder::StartMemberValue(const Slot& slot, const char* p, const char* end) {
  const char c = *p;
  if (c == 'n') {
    // For text and bool fields null is read with no action, which leaves the value they had.
    bool optional =
        slot.kind == Slot::Kind::kOptionalInt64 || slot.kind == Slot::Kind::kOptionalText;
    StartLiteral("ull", optional ? LiteralAction::kClearOptional : LiteralAction::kNone, &slot);
    return p + 1;
  }
  switch (slot.kind) {
    case Slot::Kind::kText:
      if (c == '"') {
        text_ = static_cast<std::string*>(slot.target);
        // Pieces are appended as they arrive, so the old content must go first; this also makes a
        // repeated member replace the earlier value instead of extending it.
        text_->clear();
        StartString(StringRole::kField, /*is_key=*/false);
        return p + 1 < end ? ScanString(p + 1, end) : p + 1;
      }
      break;
    case Slot::Kind::kOptionalText:
      if (c == '"') {
        text_ = &static_cast<std::optional<std::string>*>(slot.target)->emplace();
        StartString(StringRole::kField, /*is_key=*/false);
        return p + 1 < end ? ScanString(p + 1, end) : p + 1;
      }
      break;
    case Slot::Kind::kBool:
      if (c == 't' || c == 'f') {
        StartLiteral(c == 't' ? "rue" : "alse",
                     c == 't' ? LiteralAction::kSetTrue : LiteralAction::kSetFalse, &slot);
        return p + 1;
      }
      break;
    case Slot::Kind::kOptionalInt64:
      if (c == '-' || IsDigit(c)) {
        StartNumber(c, static_cast<std::optional<int64_t>*>(slot.target));
        return p + 1;
      }
      break;
  }
  std::string reason = "member \"";
  reason.append(slot.name).append("\" cannot take a value starting with '");
  reason.push_back(c);
  reason.push_back('\'');
  FailAt(p, reason);
  return p;
}

// Reads a value that is stored nowhere: an unknown member's, or one inside a skipped container. It
// still goes through the same string, literal and number steps, so malformed text in it fails the
// decode.
const char* Decoder::StartGenericValue(const char* p, const char* end) {
  switch (const char c = *p) {
    case '{':
      OpenContainer(false, p);
      // On failure the bracket is not taken, so Feed's count stops before it.
      return mode_ == Mode::kFailed ? p : p + 1;
    case '[':
      OpenContainer(true, p);
      return mode_ == Mode::kFailed ? p : p + 1;
    case '"':
      StartString(StringRole::kSkip, /*is_key=*/false);
      return p + 1 < end ? ScanString(p + 1, end) : p + 1;
    case 't':
      StartLiteral("rue", LiteralAction::kNone, nullptr);
      return p + 1;
    case 'f':
      StartLiteral("alse", LiteralAction::kNone, nullptr);
      return p + 1;
    case 'n':
      StartLiteral("ull", LiteralAction::kNone, nullptr);
      return p + 1;
    default:
      if (c == '-' || IsDigit(c)) {
        StartNumber(c, nullptr);
        return p + 1;
      }
      FailAt(p, "expected a value");
      return p;
  }
}

void Decoder::OpenContainer(bool is_array, const char* p) {
  if (depth_ == kMaxDepth) {
    FailAt(p, "nested deeper than 10000 levels");
    return;
  }
  // The container about to open gets bit depth_, counted from 0: at depth_ 70 that is bit 6 of
  // word 1. The bit is written for objects too, because it may be uninitialised or left over from
  // an array closed earlier at this depth.
  uint64_t bit = uint64_t{1} << (depth_ % 64);
  uint64_t& word = is_array_[depth_ / 64];
  word = is_array ? (word | bit) : (word & ~bit);
  ++depth_;
  member_ = nullptr;
  mode_ = is_array ? Mode::kFirstElementOrEnd : Mode::kFirstKeyOrEnd;
}

// A closed container is itself a finished value of its parent, so the depth must drop before
// ValueDone looks up the parent's kind.
void Decoder::CloseContainer() {
  --depth_;
  ValueDone();
}

// Every finished value ends here, whatever its type. At depth 0 it was the whole text; otherwise
// the innermost open container decides whether ']' or '}' may follow.
[[gnu::always_inline]] inline void Decoder::ValueDone() {
  member_ = nullptr;
  if (depth_ == 0) {
    mode_ = Mode::kDone;
    return;
  }
  size_t top = depth_ - 1;
  bool is_array = (is_array_[top / 64] >> (top % 64)) & 1;
  mode_ = is_array ? Mode::kAfterElement : Mode::kAfterMember;
}

// Strings.

[[gnu::always_inline]] inline void Decoder::StartString(StringRole role, bool is_key) {
  role_ = role;
  in_key_ = is_key;
  saw_non_ascii_ = false;
  pending_high_ = 0;
  key_size_ = 0;
  key_too_long_ = false;
  mode_ = Mode::kString;
}

// Takes one run of plain bytes and the byte that ends it. It may be entered many times for one
// string, after each escape and at each new chunk, so all progress is kept in members.
const char* Decoder::ScanString(const char* p, const char* end) {
  uint64_t seen = 0;
  const char* q = PlainRun(p, end, seen);
  if (seen & kHighBits) saw_non_ascii_ = true;
  if (q > p) {
    // Plain bytes after a high surrogate escape mean its low half is not coming. The replacement
    // must be appended before them to keep the order, and for a key it makes key_size_ nonzero,
    // which rules out the in-place match below.
    FlushPendingHighSurrogate();
    // A key read in one piece is matched where it stands, without a copy.
    if (role_ == StringRole::kKey && key_size_ == 0 && !key_too_long_ && q < end && *q == '"') {
      member_ = FindSlot(std::string_view(p, static_cast<size_t>(q - p)));
      in_key_ = false;
      mode_ = Mode::kColon;
      return q + 1;
    }
    // Both conditions on the key above are needed: a first piece too big for key_ leaves key_size_
    // at 0 but sets key_too_long_, and without that test the key's tail could match a field by
    // itself.
    AppendRaw(p, static_cast<size_t>(q - p));
  }
  if (q == end) return q;
  if (*q == '"') {
    FlushPendingHighSurrogate();
    EndString();
    return q + 1;
  }
  if (*q == '\\') {
    mode_ = Mode::kEscape;
    return q + 1;
  }
  FailAt(q, "control character in a string");
  return q;
}

[[gnu::always_inline]] inline void Decoder::EndString() {
  if (in_key_) {
    in_key_ = false;
    member_ = role_ == StringRole::kKey && !key_too_long_
                  ? FindSlot(std::string_view(key_.data(), key_size_))
                  : nullptr;
    mode_ = Mode::kColon;
    return;
  }
  if (role_ == StringRole::kField) {
    // Repaired once at the end, not per piece, because a multi-byte character may be split between
    // two chunks and each half alone would look invalid.
    if (saw_non_ascii_) text::RepairUtf8(*text_);
    text_ = nullptr;
  }
  ValueDone();
}

const char* Decoder::Escape(const char* p) {
  char out;
  switch (*p) {
    case '"':
      out = '"';
      break;
    case '\\':
      out = '\\';
      break;
    case '/':
      out = '/';
      break;
    case 'b':
      out = '\b';
      break;
    case 'f':
      out = '\f';
      break;
    case 'n':
      out = '\n';
      break;
    case 'r':
      out = '\r';
      break;
    case 't':
      out = '\t';
      break;
    // A pending high surrogate is kept here, unlike for the other escapes, since this may be its
    // low half.
    case 'u':
      escape_value_ = 0;
      escape_digits_ = 0;
      mode_ = Mode::kUnicodeEscape;
      return p + 1;
    default:
      FailAt(p, "invalid escape in a string");
      return p;
  }
  FlushPendingHighSurrogate();
  AppendRaw(&out, 1);
  mode_ = Mode::kString;
  return p + 1;
}

// The digit count and value live in members, so an escape cut after two digits continues with the
// third in the next chunk.
const char* Decoder::UnicodeEscape(const char* p, const char* end) {
  for (; escape_digits_ < 4; ++escape_digits_, ++p) {
    if (p == end) return p;
    int digit = text::HexDigitValue(*p);
    if (digit < 0) {
      FailAt(p, "invalid \\u escape in a string");
      return p;
    }
    escape_value_ = escape_value_ * 16 + static_cast<uint32_t>(digit);
  }
  mode_ = Mode::kString;

  const char32_t unit = escape_value_;
  const bool is_high = unit >= 0xD800 && unit <= 0xDBFF;
  const bool is_low = unit >= 0xDC00 && unit <= 0xDFFF;
  if (pending_high_ != 0 && is_low) {
    char32_t c = 0x10000 + ((char32_t{pending_high_} - 0xD800) << 10) + (unit - 0xDC00);
    pending_high_ = 0;
    AppendCodePoint(c);
    return p;
  }
  // Reached when no pair was formed. An older high surrogate becomes U+FFFD before this unit is
  // handled, so two highs in a row give one replacement and leave the second waiting.
  FlushPendingHighSurrogate();
  if (is_high) {
    pending_high_ = static_cast<char16_t>(unit);
  } else {
    AppendCodePoint(is_low ? text::kReplacementChar : unit);
  }
  return p;
}

[[gnu::always_inline]] inline void Decoder::FlushPendingHighSurrogate() {
  if (pending_high_ == 0) return;
  // Cleared before appending, so one unpaired surrogate yields one replacement.
  pending_high_ = 0;
  AppendCodePoint(text::kReplacementChar);
}

void Decoder::AppendCodePoint(char32_t c) {
  if (role_ == StringRole::kField) {
    text::AppendRune(*text_, c);
    return;
  }
  std::string bytes;  // at most four: no allocation
  text::AppendRune(bytes, c);
  // Goes through AppendRaw so that escaped characters in a key obey the same size limit as plain
  // ones.
  AppendRaw(bytes.data(), bytes.size());
}

[[gnu::always_inline]] inline void Decoder::AppendRaw(const char* p, size_t n) {
  switch (role_) {
    case StringRole::kField:
      text_->append(p, n);
      break;
    case StringRole::kKey:
      // Once set, key_too_long_ stays set for the rest of the key: a later, shorter piece must not
      // be appended after the one that was dropped. key_size_ never exceeds key_.size(), so the
      // subtraction cannot wrap.
      if (key_too_long_ || n > key_.size() - key_size_) {
        key_too_long_ = true;
      } else {
        std::memcpy(key_.data() + key_size_, p, n);
        key_size_ += n;
      }
      break;
    case StringRole::kSkip:
      break;
  }
}

// Finds the field for a key, or null. An exact match on any slot wins over a folded one, so with
// fields "id" and "ID" each spelling reaches its own field.
const Slot* Decoder::FindSlot(std::string_view key) {
  // Gives keys matched in place the same length limit as keys gathered in key_.
  if (key.size() > key_.size()) return nullptr;
  // Bodies mostly list members in field order: try the field after the last one matched first.
  if (next_slot_ < slots_.size() && SameBytes(slots_[next_slot_].name, key)) {
    return &slots_[next_slot_++];
  }
  // With fields a, b, c and keys a, c: a sets next_slot_ to 1, c misses b there, is found at index
  // 2 by this scan, and next_slot_ becomes 3, which is past the end and sends the next key to this
  // scan.
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (SameBytes(slots_[i].name, key)) {
      next_slot_ = i + 1;
      return &slots_[i];
    }
  }
  // Names are ASCII; under simple case folding an ASCII key matches only a name of its own
  // length, letter for letter. Other keys may hold characters that fold to ASCII letters.
  if (IsAscii(key)) {
    for (const Slot& slot : slots_) {
      if (EqualAsciiFold(slot.name, key)) return &slot;
    }
    return nullptr;
  }
  // Lengths may differ here: U+212A, the Kelvin sign, takes three bytes and folds to the single
  // byte 'k'.
  for (const Slot& slot : slots_) {
    if (text::EqualFold(slot.name, key)) return &slot;
  }
  return nullptr;
}

// Literals.

void Decoder::StartLiteral(std::string_view rest, LiteralAction action, const Slot* slot) {
  literal_rest_ = rest;
  literal_action_ = action;
  literal_slot_ = slot;
  mode_ = Mode::kLiteral;
}

// The action runs only once the last letter has matched, so a broken or cut literal such as "tru"
// leaves the field as it was.
const char* Decoder::Literal(const char* p, const char* end) {
  while (!literal_rest_.empty()) {
    if (p == end) return p;
    if (*p != literal_rest_.front()) {
      FailAt(p, "invalid literal");
      return p;
    }
    literal_rest_.remove_prefix(1);
    ++p;
  }
  switch (literal_action_) {
    case LiteralAction::kNone:
      break;
    case LiteralAction::kSetTrue:
      *static_cast<bool*>(literal_slot_->target) = true;
      break;
    case LiteralAction::kSetFalse:
      *static_cast<bool*>(literal_slot_->target) = false;
      break;
    case LiteralAction::kClearOptional:
      // StartMemberValue asks for this action on the two optional kinds only, so anything that is
      // not an integer here is an optional text.
      if (literal_slot_->kind == Slot::Kind::kOptionalInt64) {
        static_cast<std::optional<int64_t>*>(literal_slot_->target)->reset();
      } else {
        static_cast<std::optional<std::string>*>(literal_slot_->target)->reset();
      }
      break;
  }
  ValueDone();
  return p;
}

// Numbers: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?

void Decoder::StartNumber(char first, std::optional<int64_t>* target) {
  number_target_ = target;
  number_negative_ = first == '-';
  number_overflow_ = false;
  number_magnitude_ = 0;
  if (first == '-') {
    number_phase_ = NumberPhase::kMinus;
  } else if (first == '0') {
    number_phase_ = NumberPhase::kZero;
  } else {
    number_phase_ = NumberPhase::kInt;
    AddDigit(first);
  }
  mode_ = Mode::kNumber;
}

void Decoder::AddDigit(char digit) {
  if (number_overflow_) return;
  // The magnitude is kept unsigned and without its sign, and the negative range reaches one
  // further than the positive.
  const uint64_t limit =
      number_negative_ ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
  const uint64_t d = static_cast<uint64_t>(digit - '0');
  // Tests magnitude * 10 + d > limit without overflowing. With magnitude 922337203685477580 and
  // digit 8, the positive bound is (2^63 - 1 - 8) / 10 = 922337203685477579, so it overflows; the
  // negative bound is 922337203685477580, so -9223372036854775808 is accepted.
  if (number_magnitude_ > (limit - d) / 10) {
    number_overflow_ = true;
    return;
  }
  number_magnitude_ = number_magnitude_ * 10 + d;
}

// In the switch, continue takes the byte and break rejects it. A number has no closing byte, so it
// ends at the first byte that cannot extend it, which is left for Structural; at a chunk's end it
// stays open.
const char* Decoder::Number(const char* p, const char* end) {
  for (; p < end; ++p) {
    const char c = *p;
    const bool digit = IsDigit(c);
    const bool exponent = c == 'e' || c == 'E';
    switch (number_phase_) {
      case NumberPhase::kMinus:
        if (!digit) break;
        number_phase_ = c == '0' ? NumberPhase::kZero : NumberPhase::kInt;
        AddDigit(c);
        continue;
      case NumberPhase::kInt:
        if (digit) {
          AddDigit(c);
          continue;
        }
        [[fallthrough]];
      // A digit after a leading zero also ends the number: 01 reads as 0, and Structural then
      // rejects the '1'.
      case NumberPhase::kZero:
        if (c != '.' && !exponent) {
          EndNumber(p);
          return p;
        }
        // Decided by form, not value: 1.0 and 1e3 are refused for an integer field, while a
        // skipped member may hold them.
        if (number_target_ != nullptr) {
          FailAt(p, "an integer member has a fraction or an exponent");
          return p;
        }
        number_phase_ = c == '.' ? NumberPhase::kDot : NumberPhase::kE;
        continue;
      case NumberPhase::kDot:
        if (!digit) break;
        number_phase_ = NumberPhase::kFrac;
        continue;
      case NumberPhase::kFrac:
        if (digit) continue;
        if (exponent) {
          number_phase_ = NumberPhase::kE;
          continue;
        }
        EndNumber(p);
        return p;
      case NumberPhase::kE:
        if (c == '+' || c == '-') {
          number_phase_ = NumberPhase::kExpSign;
          continue;
        }
        if (!digit) break;
        number_phase_ = NumberPhase::kExp;
        continue;
      case NumberPhase::kExpSign:
        if (!digit) break;
        number_phase_ = NumberPhase::kExp;
        continue;
      case NumberPhase::kExp:
        if (digit) continue;
        EndNumber(p);
        return p;
    }
    FailAt(p, "invalid number");
    return p;
  }
  return p;
}

// Overflow matters only for a field; a skipped number may have any number of digits. It is
// reported at the byte after the number, because only there is the number complete.
void Decoder::EndNumber(const char* p) {
  if (number_target_ != nullptr) {
    if (number_overflow_) {
      FailAt(p, "an integer member is outside the 64-bit range");
      return;
    }
    // Two's complement: negating 2^63 as uint64 gives INT64_MIN's bit pattern.
    uint64_t bits = number_negative_ ? ~number_magnitude_ + 1 : number_magnitude_;
    *number_target_ = static_cast<int64_t>(bits);
    number_target_ = nullptr;
  }
  ValueDone();
}

}  // namespace platform::json
