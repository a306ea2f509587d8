// The incremental reader behind ReadBody and ReadText: it is fed a JSON text in chunks of any
// size and fills the fields of one record, without recursion and without allocating beyond the
// record's own strings.
//
// Rules it applies:
//   - one value, optionally preceded by space, TAB, CR or LF; it stops at the value's last byte,
//     so nothing after the value is examined;
//   - the value is an object (the record) or null (the record left as it is);
//   - objects and arrays nest at most kMaxDepth levels, the record's object being the first;
//   - keys are matched to fields exactly first, then under simple case folding; other members
//     are skipped but must be well-formed; members apply in order, the last one wins;
//   - null never changes a text or bool field and makes an optional field absent;
//   - a text field takes a string or null, a bool field true, false or null, an optional int64
//     field null or an integer literal (no fraction or exponent) within the int64 range;
//   - escapes are resolved, surrogate pairs combined, and unpaired surrogates and bytes that are
//     not valid UTF-8 become U+FFFD, so every stored text is valid UTF-8.
//
// Thread safety: a decoder belongs to one reader at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/base/error.h"
#include "platform/json/fields.h"

namespace platform::json {

inline constexpr size_t kMaxDepth = 10000;

// One field of the record being read: its name, its type and where it lives.
struct Slot {
  enum class Kind : uint8_t { kText, kBool, kOptionalInt64, kOptionalText };
  std::string_view name;
  Kind kind;
  void* target;  // std::string*, bool*, std::optional<int64_t>*, std::optional<std::string>*
};

template <class M>
constexpr Slot::Kind SlotKindOf() {
  if constexpr (std::is_same_v<M, std::string>) {
    return Slot::Kind::kText;
  } else if constexpr (std::is_same_v<M, bool>) {
    return Slot::Kind::kBool;
  } else if constexpr (std::is_same_v<M, std::optional<int64_t>>) {
    return Slot::Kind::kOptionalInt64;
  } else {
    static_assert(std::is_same_v<M, std::optional<std::string>>,
                  "readable members are std::string, bool, std::optional<int64_t> and "
                  "std::optional<std::string>");
    return Slot::Kind::kOptionalText;
  }
}

template <Record T>
consteval bool FieldNamesAreValid() {
  return std::apply(
      [](const auto&... field) {
        auto valid = [](std::string_view name) {
          for (char c : name) {
            if (static_cast<unsigned char>(c) >= 0x80) return false;
          }
          return !name.empty() && name.size() <= kMaxFieldNameBytes;
        };
        return (valid(field.name) && ...);
      },
      Fields<T>::kList);
}

// The slots of `out`, in field order. `out` must outlive them.
template <Record T>
auto SlotsOf(T& out) {
  static_assert(FieldNamesAreValid<T>(), "field names are ASCII, 1 to kMaxFieldNameBytes bytes");
  return std::apply(
      [&out](const auto&... field) {
        return std::array<Slot, sizeof...(field)>{
            Slot{field.name, SlotKindOf<std::remove_cvref_t<decltype(out.*field.member)>>(),
                 &(out.*field.member)}...};
      },
      Fields<T>::kList);
}

class Decoder {
 public:
  // REQUIRES: every slot name is ASCII, of 1 to kMaxFieldNameBytes bytes (SlotsOf checks this
  // at compile time); the slots and their targets outlive the decoder.
  explicit Decoder(std::span<const Slot> slots);

  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Reads bytes of `chunk` until the value ends, the input breaks a rule, or the chunk is used up.
  // Returns how many bytes were taken: all of them while the value goes on, up to and including
  // its last byte once it ends, those before the offending byte on a failure, and none once
  // done() or failed().
  size_t Feed(std::string_view chunk);

  // The input ended. Returns success when the value had ended, otherwise an error.
  Status Finish();

  bool done() const { return mode_ == Mode::kDone; }
  bool failed() const { return mode_ == Mode::kFailed; }
  // Why reading failed ("json: offset N: reason"), for logs and tests. REQUIRES: failed().
  const Error& error() const { return error_; }
  // Bytes taken by all Feed calls so far.
  size_t consumed() const { return consumed_; }

 private:
  enum class Mode : uint8_t {
    kTopValue,           // before the one value of the text
    kValue,              // after ':' in an object or ',' in an array
    kFirstKeyOrEnd,      // after '{'
    kKey,                // after ',' in an object
    kColon,              // after a key
    kAfterMember,        // after a member's value: ',' or '}'
    kFirstElementOrEnd,  // after '['
    kAfterElement,       // after an element: ',' or ']'
    kString,
    kEscape,
    kUnicodeEscape,
    kLiteral,
    kNumber,
    kDone,  // kDone and kFailed come last: Feed loops while mode_ < kDone
    kFailed,
  };
  enum class StringRole : uint8_t { kSkip, kKey, kField };
  enum class LiteralAction : uint8_t { kNone, kSetTrue, kSetFalse, kClearOptional };
  enum class NumberPhase : uint8_t { kMinus, kZero, kInt, kDot, kFrac, kE, kExpSign, kExp };

  // Each step takes input from p (p < end) and returns where it stopped; after a failure that is
  // p and mode_ is kFailed.
  const char* Structural(const char* p, const char* end);
  const char* PlainMembers(const char* p, const char* end);
  const char* StartValue(const char* p, const char* end);
  const char* StartMemberValue(const Slot& slot, const char* p, const char* end);
  const char* StartGenericValue(const char* p, const char* end);
  const char* ScanString(const char* p, const char* end);
  const char* Escape(const char* p);
  const char* UnicodeEscape(const char* p, const char* end);
  const char* Literal(const char* p, const char* end);
  const char* Number(const char* p, const char* end);

  void FailAt(const char* p, std::string_view reason);
  void OpenContainer(bool is_array, const char* p);
  void CloseContainer();
  void ValueDone();
  void StartString(StringRole role, bool is_key);
  void EndString();
  void StartLiteral(std::string_view rest, LiteralAction action, const Slot* slot);
  void StartNumber(char first, std::optional<int64_t>* target);
  void AddDigit(char digit);
  void EndNumber(const char* p);

  void AppendRaw(const char* p, size_t n);
  void AppendCodePoint(char32_t c);
  void FlushPendingHighSurrogate();
  const Slot* FindSlot(std::string_view key);

  std::span<const Slot> slots_;
  Mode mode_ = Mode::kTopValue;
  Error error_;
  size_t consumed_ = 0;
  const char* chunk_begin_ = nullptr;  // the chunk of the Feed in progress, for offsets

  // Open containers: bit d-1 tells whether the container at depth d is an array. Bits above
  // depth_ are never read, so the array is left uninitialised.
  size_t depth_ = 0;
  std::array<uint64_t, (kMaxDepth + 63) / 64> is_array_;

  // The field whose value comes next (depth 1 only); null for unknown members.
  const Slot* member_ = nullptr;
  size_t next_slot_ = 0;  // the field after the last one matched exactly

  // The string being read.
  StringRole role_ = StringRole::kSkip;
  bool in_key_ = false;
  bool saw_non_ascii_ = false;  // a raw byte >= 0x80: the text needs a UTF-8 check at its end
  std::string* text_ = nullptr;
  char16_t pending_high_ = 0;  // a high surrogate escape waiting for its low half
  uint32_t escape_value_ = 0;
  uint8_t escape_digits_ = 0;
  // Keys that arrive in pieces (escapes, chunk ends) are gathered here; a key longer than any
  // field name can fold from is unknown.
  std::array<char, 4 * kMaxFieldNameBytes> key_;
  size_t key_size_ = 0;
  bool key_too_long_ = false;

  // The literal being read: the bytes still expected, and what it does on completion.
  std::string_view literal_rest_;
  LiteralAction literal_action_ = LiteralAction::kNone;
  const Slot* literal_slot_ = nullptr;

  // The number being read; stored into number_target_ when it is a field's value.
  NumberPhase number_phase_ = NumberPhase::kMinus;
  bool number_negative_ = false;
  bool number_overflow_ = false;
  uint64_t number_magnitude_ = 0;
  std::optional<int64_t>* number_target_ = nullptr;
};

}  // namespace platform::json
