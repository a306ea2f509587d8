// The server's request parsing on arbitrary bytes, taken the way a connection takes them: the
// header block is what ends at the first blank line within the header limit, the parser reads
// it, the target is split and its path decoded, then the body is read from what follows.
// Checked, besides "never crashes":
//   - the parser consumes exactly the block the connection measured against the limit, so the
//     limit bounds everything parsed and nothing of the block is left to pass as body;
//   - the method is kept as sent, and the target is the text between the request line's spaces;
//   - raw_path lies inside the target (or is "/" for an absolute target without a path), holds
//     no "?", and path is its percent-decoding (a bad escape refuses the request);
//   - every field is a name and a value that stand in the block as sent, without line breaks or
//     NULs, and the fields fit in the block;
//   - the body reads the same whatever the read size, never exceeds its Content-Length nor the
//     bytes after the block, and a completed body has exactly its Content-Length;
//   - chunked framing the parser waits on (a chunk-size line, the trailer section) is refused
//     past its bounds, so a connection never holds more than a line and a trailer section of it;
//   - a header block with a bare LF, a bare CR or a folded line never reaches the parser (the
//     connection refuses it at once), and one empty line before the request line is skipped.
//
// fuzz-link: platform_http
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/request_target.h"
#include "platform/http/server/request_parser.h"
#include "platform/text/url.h"

using namespace std::literals;

namespace {

namespace bhttp = boost::beast::http;
using platform::http::Request;
using platform::http::RequestParser;
using platform::http::SplitTarget;
using platform::text::PercentDecode;

// Small, so that inputs of fuzzing size reach it; the server's is 1 MiB + 4 KiB.
constexpr size_t kHeaderLimit = 2048;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Whether `part` views bytes of `whole` (an empty part views nothing and counts as inside).
bool Inside(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

struct Parsed {
  bool refused = false;
  std::string body;
  bool body_failed = false;
  bool body_done = false;
};

// Reads the body from `rest` in reads of at most `chunk` bytes, as the connection does.
void ReadBody(RequestParser& parser, std::string_view rest, size_t chunk, Parsed& out) {
  std::string buf(chunk, '\0');
  for (int guard = 0; guard < 100000 && !parser.is_done(); ++guard) {
    if (rest.empty()) break;
    parser.SetBodyTarget({buf.data(), buf.size()});
    bool stop = false;
    while (parser.body_bytes() < buf.size() && !parser.is_done() && !rest.empty()) {
      boost::beast::error_code ec;
      size_t used = parser.put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
      Check(used <= rest.size());
      rest.remove_prefix(used);
      if (ec == bhttp::error::need_more) {
        if (RequestParser::FramingTooLarge(rest, kHeaderLimit)) {
          out.body_failed = true;
          return;
        }
        // What the connection keeps buffered while it waits: the end of the previous chunk, one
        // chunk-size line, the trailer section.
        Check(rest.size() <= 2 + RequestParser::kMaxChunkLineBytes + 2 + kHeaderLimit);
        stop = used == 0 && parser.body_bytes() == 0;
        break;
      }
      if (ec) {
        out.body_failed = true;
        return;
      }
      if (used == 0) {
        stop = parser.body_bytes() == 0;
        break;
      }
    }
    Check(parser.body_bytes() <= buf.size());
    out.body.append(buf.data(), parser.body_bytes());
    if (stop) break;
  }
  out.body_done = parser.is_done();
}

// Whether the connection refuses the header block `head` (its final "\r\n\r\n" included) before
// the parser sees it: a bare LF, a bare CR, or a line that begins with a space or a tab.
bool RefusedBeforeParsing(std::string_view head) {
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return true;
    if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) return true;
    if (head[i] == '\n' && i + 1 < head.size() && (head[i + 1] == ' ' || head[i + 1] == '\t')) {
      return true;
    }
  }
  return false;
}

Parsed ParseOnce(std::string_view input, size_t head_end, size_t chunk) {
  Parsed result;
  Request request;
  RequestParser parser(request);
  boost::beast::error_code ec;
  size_t used = parser.put(boost::asio::const_buffer(input.data(), input.size()), ec);
  if (ec) {
    int status = parser.RefusalStatus(ec, input.substr(0, head_end));
    Check(status == 400 || status == 501 || status == 505);
    result.refused = true;
    return result;
  }
  if (!parser.is_header_done()) {
    result.refused = true;
    return result;
  }
  Check(used == head_end);
  std::string_view head = input.substr(0, head_end);
  std::string_view line = head.substr(0, head.find("\r\n"));

  Check(request.version == 10 || request.version == 11);
  size_t first_space = line.find(' ');
  Check(first_space != std::string_view::npos);
  Check(request.method == line.substr(0, first_space));
  Check(line.substr(first_space + 1).starts_with(request.target));
  Check(line.substr(first_space + 1 + request.target.size()).starts_with(" HTTP/"));

  size_t field_bytes = 0;
  for (const auto& [name, value] : request.headers) {
    Check(!name.empty());
    Check(name.find_first_of(":\r\n\0 \t"sv) == std::string::npos);
    Check(value.find_first_of("\r\n\0"sv) == std::string::npos);
    Check(head.find(name) != std::string_view::npos);
    // No fold reaches the parser, so every value stands in the block as it was sent.
    Check(head.find(value) != std::string_view::npos);
    field_bytes += name.size() + value.size() + 3;  // at least ":" and the line end
  }
  Check(field_bytes + line.size() + 2 <= head.size());

  auto parts = SplitTarget(request.method, request.target);
  if (!parts) {
    result.refused = true;
    return result;
  }
  Check(Inside(parts->raw_path, request.target) || parts->raw_path == "/");
  Check(Inside(parts->raw_query, request.target));
  Check(parts->raw_path.find('?') == std::string_view::npos);
  std::string path;
  auto decoded = PercentDecode(parts->raw_path, path);
  auto expected = Unescape(parts->raw_path);
  Check(decoded.has_value() == expected.has_value());
  if (!decoded) {
    result.refused = true;
    return result;
  }
  Check(path == *expected);

  boost::optional<uint64_t> length = parser.content_length();
  std::string_view rest = input.substr(used);
  ReadBody(parser, rest, chunk, result);
  Check(result.body.size() <= rest.size());
  if (length) {
    Check(!parser.chunked());
    Check(result.body.size() <= *length);
    if (result.body_done) Check(result.body.size() == *length);
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // One empty line before the request line is skipped, as the connection skips it.
  if (input.starts_with("\r\n")) input.remove_prefix(2);
  size_t window = std::min(input.size(), kHeaderLimit);
  size_t at = input.substr(0, window).find("\r\n\r\n");
  if (at == std::string_view::npos) return 0;  // more to read, or 431 past the limit
  size_t head_end = at + 4;
  Check(head_end <= kHeaderLimit);
  if (RefusedBeforeParsing(input.substr(0, head_end))) return 0;

  Parsed whole = ParseOnce(input, head_end, 65536);
  for (size_t chunk : {size_t{1}, size_t{7}}) {
    Parsed cut = ParseOnce(input, head_end, chunk);
    Check(cut.refused == whole.refused);
    Check(cut.body_failed == whole.body_failed);
    if (!whole.body_failed) {
      Check(cut.body == whole.body);
      Check(cut.body_done == whole.body_done);
    }
  }
  return 0;
}
