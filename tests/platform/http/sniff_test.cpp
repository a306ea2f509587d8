// Content sniffing: the type named for a body from its first bytes.
#include "platform/http/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

using namespace std::string_literals;

// The charset parameter belongs to the expected string: the table compares the complete header
// value, not just the media type.
constexpr const char* kHtml = "text/html; charset=utf-8";
// Also the answer for empty input and for markup that fails the tag rule, such as "<html" with
// nothing after it.
constexpr const char* kText = "text/plain; charset=utf-8";
// The answer when no signature matches and a binary control byte occurs, as in "RIFF" with an
// unknown kind and zero size bytes.
constexpr const char* kBinary = "application/octet-stream";

TEST(DetectContentType, Table) {
  struct Case {
    const char* name;
    // A std::string and not a char pointer, because many signatures hold NUL bytes. Such literals
    // need the s suffix: without it "OggS\x00\x02" would end at the NUL and be sniffed as text.
    std::string data;
    const char* type;
  };
  // Some literals are split because a hex escape swallows every hex digit after it: "\x00" joined
  // to "AVI" would take the A as well. In the mp4 case 0x18 is 24, the exact length of the data,
  // while 0x40 claims 64 bytes where only 12 exist. At the window's edge, a NUL after 511 letters
  // is the 512th byte and counts; after 512 letters it does not.
  const Case cases[] = {
      {"empty", "", kText},
      // HTML: a known tag, compared without regard to case, after white space, then a space
      // or '>'.
      {"doctype", "<!DOCTYPE HTML><p>x", kHtml},
      {"doctype lower case", "<!doctype html>", kHtml},
      {"mixed case tag", "<HtMl><bOdY>", kHtml},
      {"leading white space", "\n\t\r\x0c <html>", kHtml},
      {"tag then space", "<a href=\"/\">x</a>", kHtml},
      {"short tag b", "<b>bold</b>", kHtml},
      {"comment", "<!-- note -->", kHtml},
      {"tag without terminator at the end", "<html", kText},
      {"tag followed by a letter", "<htmlx>", kText},
      {"unknown tag", "<span>x</span>", kText},
      {"vertical tab is not white space here", "\x0b<html>", kBinary},
      // XML, after white space too.
      {"xml", "<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"xml after spaces", "  <?xml ", "text/xml; charset=utf-8"},
      // Exact signatures.
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom before markup", "\xEF\xBB\xBF<html>", kText},
      {"gif87a", "GIF87a....", "image/gif"},
      {"gif89a", "GIF89a....", "image/gif"},
      {"png", "\x89PNG\x0D\x0A\x1A\x0A\x00\x00"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"bmp", "BM....", "image/bmp"},
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"ogg without its NUL is text", "OggS", kText},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"mp3 with id3", "ID3\x03\x00"s, "audio/mpeg"},
      {"webm", "\x1A\x45\xDF\xA3"s, "video/webm"},
      {"ttf", "\x00\x01\x00\x00\x00"s, "font/ttf"},
      {"woff2", "wOF2....", "font/woff2"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04", "application/zip"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm", "\x00\x61\x73\x6D\x01"s, "application/wasm"},
      // Masked signatures: the four size bytes may be anything.
      {"webp", "RIFF\x12\x34\x56\x78WEBPVP8 "s, "image/webp"},
      {"wave", "RIFF\xFF\xFF\xFF\xFFWAVEfmt "s, "audio/wave"},
      {"avi",
       "RIFF\x00\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"aiff",
       "FORM\x00\x00\x00\x10"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"riff of another kind", "RIFF\x00\x00\x00\x00XXXX"s, kBinary},
      // "LP" at offset 34.
      {"embedded opentype", std::string(34, 'a') + "LP", "application/vnd.ms-fontobject"},
      // MP4: a box of the stated size whose brands name mp4.
      {"mp4",
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"mp4 box larger than the data",
       "\x00\x00\x00\x40"
       "ftypmp42"s,
       kBinary},
      // Otherwise text, unless a binary control byte occurs.
      {"plain text", "Hello, world\r\n", kText},
      {"utf-8 text", "ol\xC3\xA1 mundo", kText},
      {"escape is not binary", "\x1B[1mbold\x1B[0m", kText},
      {"nul is binary", "abc\x00"s, kBinary},
      {"form feed and tab are text", "a\tb\x0c", kText},
      {"unit separator is binary", "a\x1F", kBinary},
      // Only the first 512 bytes count.
      {"binary byte just inside", std::string(511, 'a') + '\x00', kBinary},
      {"binary byte just beyond", std::string(512, 'a') + '\x00', kText},
      {"markup beyond the window", std::string(512, ' ') + "<html>", kText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole data is handed over each time, so keeping to the first 512 bytes is left to the
    // function under test.
    EXPECT_EQ(DetectContentType(c.data), c.type);
  }
}

}  // namespace
}  // namespace platform::http
