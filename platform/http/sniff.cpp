/*
 * Guesses a body's media type from its leading bytes, at most kSniffLen of them. DetectContentType
 * runs its tests in a fixed order and returns at the first match: HTML tags and the XML opening
 * after leading white space, exact prefixes, masked patterns, two formats checked by offset, and
 * finally a scan for binary bytes. The tables are constant and the helpers keep no state, so
 * concurrent calls do not affect each other. Empty data matches no signature and ends as plain
 * text.
 */
#include "platform/http/sniff.h"

#include <array>
#include <cstdint>

namespace platform::http {
namespace {

bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}
bool IsTagTerminator(unsigned char c) { return c == ' ' || c == '>'; }

// A binary data byte makes a body "not text".
bool IsBinaryByte(unsigned char c) {
  // Tab, LF, FF, CR and ESC (0x1B) are left out, and so is everything from 0x20 up, so UTF-8 and
  // other high bytes count as text.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

std::string_view SkipWhitespace(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && IsWhitespace(static_cast<unsigned char>(d[i]))) ++i;
  return d.substr(i);
}

// An HTML signature: the tag compared case-insensitively, then a tag-terminating byte.
bool MatchesHtml(std::string_view data, std::string_view tag) {
  std::string_view d = SkipWhitespace(data);
  // The extra byte is the terminator read at the end: a body of just "<B" does not match.
  if (d.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(d[i]);
    unsigned char t = static_cast<unsigned char>(tag[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). Doing it for other tag bytes would break
    // them: the space in "<!DOCTYPE HTML" would become 0.
    if (t >= 'A' && t <= 'Z') b &= 0xDF;  // upper-case ASCII letters only
    if (b != t) return false;
  }
  // Without this, "<B" would also claim "<BR>" or "<BLOCKQUOTE>".
  return IsTagTerminator(static_cast<unsigned char>(d[tag.size()]));
}

// pattern and mask of equal length; bytes of data are masked before comparison.
bool MatchesMasked(std::string_view data, std::string_view pattern, std::string_view mask,
                   bool skip_ws = false) {
  std::string_view d = skip_ws ? SkipWhitespace(data) : data;
  if (d.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Only the data is masked, so a pattern byte under a zero mask must itself be zero or nothing
    // can match.
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i]))
      return false;
  }
  return true;
}

// substr clamps to the data's length, so shorter data compares unequal and needs no check.
bool StartsWith(std::string_view d, std::string_view p) { return d.substr(0, p.size()) == p; }

bool IsMp4(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t box = (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) |
                 (uint32_t(uint8_t(d[2])) << 8) | uint32_t(uint8_t(d[3]));
  // The whole box must lie within the sniffed bytes, which keeps the loop below in range.
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each, compared by their first three: a box of 24 tests offsets 8, 16 and
  // 20, and "mp42" matches.
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

// Letters must be upper case here, since MatchesHtml folds only the data.
constexpr std::array kHtmlTags = {"<!DOCTYPE HTML"sv,
                                  "<HTML"sv,
                                  "<HEAD"sv,
                                  "<SCRIPT"sv,
                                  "<IFRAME"sv,
                                  "<H1"sv,
                                  "<DIV"sv,
                                  "<FONT"sv,
                                  "<TABLE"sv,
                                  "<A"sv,
                                  "<STYLE"sv,
                                  "<TITLE"sv,
                                  "<B"sv,
                                  "<BODY"sv,
                                  "<BR"sv,
                                  "<P"sv,
                                  "<!--"sv};

struct Exact {
  std::string_view prefix;
  std::string_view type;
};
// The sv suffix keeps embedded zeros: without it "\x00\x00\x01\x00" would become an empty prefix,
// which matches everything.
constexpr std::array kExact = {
    Exact{"%PDF-"sv, "application/pdf"sv},
    Exact{"%!PS-Adobe-"sv, "application/postscript"sv},
    Exact{"\xFE\xFF"sv, "text/plain; charset=utf-16be"sv},
    Exact{"\xFF\xFE"sv, "text/plain; charset=utf-16le"sv},
    Exact{"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"sv},
    Exact{"\x00\x00\x01\x00"sv, "image/x-icon"sv},
    Exact{"\x00\x00\x02\x00"sv, "image/x-icon"sv},
    Exact{"BM"sv, "image/bmp"sv},
    Exact{"GIF87a"sv, "image/gif"sv},
    Exact{"GIF89a"sv, "image/gif"sv},
    Exact{"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
    Exact{"\xFF\xD8\xFF"sv, "image/jpeg"sv},
    Exact{".snd"sv, "audio/basic"sv},
    Exact{"OggS\x00"sv, "application/ogg"sv},
    Exact{"MThd\x00\x00\x00\x06"sv, "audio/midi"sv},
    Exact{"ID3"sv, "audio/mpeg"sv},
    Exact{"\x1A\x45\xDF\xA3"sv, "video/webm"sv},
    Exact{"\x00\x01\x00\x00"sv, "font/ttf"sv},
    Exact{"OTTO"sv, "font/otf"sv},
    Exact{"ttcf"sv, "font/collection"sv},
    Exact{"wOFF"sv, "font/woff"sv},
    Exact{"wOF2"sv, "font/woff2"sv},
    Exact{"\x1F\x8B\x08"sv, "application/x-gzip"sv},
    Exact{"PK\x03\x04"sv, "application/zip"sv},
    Exact{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    Exact{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    Exact{"\x00\x61\x73\x6D"sv, "application/wasm"sv},
};

struct Masked {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};
// The zero mask bytes skip the four size bytes at offset 4. Some literals are split because
// "\x00A" would be read as the single escape 0x0A.
constexpr std::array kMasked = {
    Masked{"RIFF\x00\x00\x00\x00WEBPVP"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"sv},
    Masked{"FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
    Masked{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/wave"sv},
    Masked{"RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
};

}  // namespace

// The result views a string literal, so it stays valid after `data` is gone.
std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);

  for (auto tag : kHtmlTags) {
    if (MatchesHtml(data, tag)) return "text/html; charset=utf-8";
  }
  if (StartsWith(SkipWhitespace(data), "<?xml")) return "text/xml; charset=utf-8";
  for (const auto& e : kExact) {
    if (StartsWith(data, e.prefix)) return e.type;
  }
  for (const auto& m : kMasked) {
    if (MatchesMasked(data, m.pattern, m.mask)) return m.type;
  }
  // Embedded OpenType: "LP" at offset 34 after 34 bytes of anything.
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  if (IsMp4(data)) return "video/mp4";

  // One binary byte is enough to rule out text.
  for (unsigned char c : data) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace platform::http
