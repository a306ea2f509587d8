/*
 * Turns an open file into an HTTP reply. ServeContent first settles what can still change the
 * status: preconditions, then content type, then ranges. It then picks a whole, single-range or
 * multipart reply; each of these sets its headers, commits the status, stops there for HEAD and
 * otherwise streams the bytes through CopyRange. After the commit a read failure can no longer
 * become an error reply, so CopyRange throws AbortHandler instead.
 */
#include "platform/http/fileserver/serve_content.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/http/fileserver/byte_range.h"
#include "platform/http/fileserver/content_type.h"
#include "platform/http/fileserver/http_date.h"
#include "platform/http/fileserver/preconditions.h"
#include "platform/http/fileserver/reply.h"
#include "platform/http/sniff.h"
#include "platform/text/ascii.h"

namespace platform::http {
namespace {

// 32 random hexadecimal digits: long enough that no file content collides with it by chance.
std::string RandomBoundary() {
  // Four 32-bit draws give eight digits each, lowest nibble first: 4 * 8 = 32 digits.
  std::random_device random;
  std::string boundary;
  for (int word = 0; word < 4; ++word) {
    uint32_t bits = random();
    for (int nibble = 0; nibble < 8; ++nibble, bits >>= 4)
      boundary += text::kLowerHexDigits[bits & 0xF];
  }
  return boundary;
}

// The header of one part of a multipart/byteranges body; parts after the first start with the
// CRLF that ends the previous part's data.
std::string PartHeader(const std::string& boundary, bool first, std::string_view content_type,
                       const ByteRange& range, uint64_t size) {
  // ServeMultipart calls this twice for a part, once to count its bytes and once to write them, so
  // the text must depend on the arguments alone.
  std::string header = first ? "" : "\r\n";
  header += "--" + boundary + "\r\n";
  header += "Content-Type: " + std::string(content_type) + "\r\n";
  header += "Content-Range: " + range.ContentRange(size) + "\r\n\r\n";
  return header;
}

// The leading CRLF ends the last part's data. With a 32-digit boundary this is 2 + 2 + 32 + 2 + 2
// = 40 bytes.
std::string ClosingDelimiter(const std::string& boundary) { return "\r\n--" + boundary + "--\r\n"; }

// Writes bytes [start, start + length) of `file` to `w`. Returns false when a flush failed and
// nothing more should be written; throws AbortHandler when the file ends early or fails.
Awaitable<bool> CopyRange(ResponseWriter& w, const File& file, uint64_t start, uint64_t length,
                          std::vector<char>& buffer) {
  // With a 65536-byte buffer, a length of 150000 goes out as 65536, 65536 and 18928 bytes, with a
  // flush after the first two. The buffer must not be empty when length is above 0, or the loop
  // would make no progress; callers size it with BufferSizeFor.
  while (length > 0) {
    size_t want = length < buffer.size() ? static_cast<size_t>(length) : buffer.size();
    size_t got = 0;
    // A read may deliver less than was asked for, so reading goes on until the piece is full.
    while (got < want) {
      std::expected<size_t, int> n =
          file.ReadAt(std::span(buffer.data() + got, want - got), start + got);
      // Zero bytes here means that the file ends before the length already promised in
      // Content-Length.
      if (!n || *n == 0) throw AbortHandler{};
      got += *n;
    }
    w.Write(std::string_view(buffer.data(), got));
    start += got;
    length -= got;
    // The last piece stays buffered: the server sends it with the end of the reply.
    if (length > 0 && !(co_await w.Flush())) co_return false;
  }
  co_return true;
}

size_t BufferSizeFor(uint64_t bytes) {
  // A 10-byte range gets a 10-byte buffer. Zero bytes give an empty one, which CopyRange does not
  // touch because its loop does not run.
  return bytes < kFileChunkBytes ? static_cast<size_t>(bytes) : kFileChunkBytes;
}

// The content type from the name, else sniffed from the first bytes. Empty when reading failed.
std::string ContentTypeFor(const File& file, std::string_view name, int& read_error) {
  // A known extension decides without reading the file, so read_error can be set only when
  // sniffing.
  if (std::string_view by_name = TypeByExtension(name); !by_name.empty()) {
    return std::string(by_name);
  }
  char head[kSniffLen];
  std::expected<size_t, int> n = file.ReadAt(std::span(head, sizeof head), 0);
  if (!n) {
    read_error = n.error();
    return {};
  }
  return std::string(DetectContentType(std::string_view(head, *n)));
}

void WriteNotModified(ResponseWriter& w) {
  // A 304 carries no body, so fields that an earlier stage set to describe one are removed.
  // Last-Modified, set by ServeContent just before, stays.
  w.Header().Del("Content-Type");
  w.Header().Del("Content-Length");
  w.WriteHeader(304);
}

Awaitable<void> ServeWhole(ResponseWriter& w, const Request& req, const File& file, uint64_t size) {
  // The size comes from the caller's stat, not from reading. A file that has grown since is cut at
  // this size; one that has shrunk makes CopyRange throw.
  w.Header().Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  if (req.method == "HEAD") co_return;
  std::vector<char> buffer(BufferSizeFor(size));
  co_await CopyRange(w, file, 0, size, buffer);
}

Awaitable<void> ServeOneRange(ResponseWriter& w, const Request& req, const File& file,
                              uint64_t size, const ByteRange& range) {
  w.Header().Set("Content-Range", range.ContentRange(size));
  w.Header().Set("Content-Length", std::to_string(range.length));
  w.WriteHeader(206);
  if (req.method == "HEAD") co_return;
  std::vector<char> buffer(BufferSizeFor(range.length));
  co_await CopyRange(w, file, range.start, range.length, buffer);
}

Awaitable<void> ServeMultipart(ResponseWriter& w, const Request& req, const File& file,
                               uint64_t size, const std::vector<ByteRange>& ranges,
                               const std::string& content_type) {
  std::string boundary = RandomBoundary();
  // Content-Length must be exact before the first byte is sent, so this pass adds up the closing
  // delimiter, the part headers and the data lengths. It has to mirror the writing loop below: a
  // byte added there and not here would break the reply's framing.
  uint64_t body_length = ClosingDelimiter(boundary).size();
  uint64_t largest = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    body_length += PartHeader(boundary, i == 0, content_type, ranges[i], size).size();
    body_length += ranges[i].length;
    if (ranges[i].length > largest) largest = ranges[i].length;
  }
  // This replaces the file's own type on the reply; that type now appears in each part's header,
  // which is why content_type is passed in separately.
  w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  w.Header().Set("Content-Length", std::to_string(body_length));
  w.WriteHeader(206);
  if (req.method == "HEAD") co_return;

  // One buffer, sized for the largest part, is reused for all the parts.
  std::vector<char> buffer(BufferSizeFor(largest));
  for (size_t i = 0; i < ranges.size(); ++i) {
    w.Write(PartHeader(boundary, i == 0, content_type, ranges[i], size));
    // After a failed flush the remaining parts and the closing delimiter are left out.
    if (!(co_await CopyRange(w, file, ranges[i].start, ranges[i].length, buffer))) co_return;
  }
  w.Write(ClosingDelimiter(boundary));
}

}  // namespace

Awaitable<void> ServeContent(ResponseWriter& w, const Request& req, const File& file,
                             const struct stat& st, std::string_view name) {
  const std::time_t modified = st.st_mtim.tv_sec;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  w.Header().Set("Last-Modified", FormatHttpDate(modified));

  // Deciding this before the content type means that a 304 or 412 reply never reads the file for
  // sniffing.
  switch (EvaluatePreconditions(req, modified)) {
    case PreconditionOutcome::kNotModified:
      WriteNotModified(w);
      co_return;
    case PreconditionOutcome::kFailed:
      w.WriteHeader(412);
      co_return;
    case PreconditionOutcome::kProceed:
      break;
  }

  // A copy, not a view: ServeMultipart overwrites the Content-Type field while it still needs the
  // old value for the part headers.
  std::string content_type(w.Header().Get("Content-Type"));
  if (content_type.empty()) {
    int read_error = 0;
    content_type = ContentTypeFor(file, name, read_error);
    if (content_type.empty()) {
      WriteErrorReply(w, req, StatusForErrno(read_error));
      co_return;
    }
    w.Header().Set("Content-Type", content_type);
  }
  w.Header().Set("Accept-Ranges", "bytes");

  // Stays empty when there is no Range field or If-Range rules it out, and an empty list selects
  // the whole content with 200 below.
  std::vector<ByteRange> ranges;
  std::string_view range_field = req.headers.Get("Range");
  if (!range_field.empty() && IfRangeAllowsPartial(req, modified)) {
    Result<std::vector<ByteRange>> parsed = ParseRange(range_field, size);
    if (!parsed) {
      w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
      WriteErrorReply(w, req, 416);
      co_return;
    }
    ranges = std::move(*parsed);
  }

  if (ranges.empty()) {
    co_await ServeWhole(w, req, file, size);
  } else if (ranges.size() == 1) {
    co_await ServeOneRange(w, req, file, size, ranges.front());
  } else {
    co_await ServeMultipart(w, req, file, size, ranges, content_type);
  }
}

}  // namespace platform::http
