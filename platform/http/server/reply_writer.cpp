// The reply side is written here rather than with Beast's message and serializer. Handlers write
// through a ResponseWriter that commits the headers at WriteHeader and streams the body in
// writes and flushes; the framing is decided only when the head goes out (Content-Length when
// Finish comes first and the whole body is known, chunked after an earlier Flush on HTTP/1.1,
// delimited by the close on HTTP/1.0), and a missing Content-Type is sniffed from the first
// bytes. Beast's serializer needs the framing fixed in the message before it starts, and its
// fields container refuses values above 64 KiB and would copy every header once more per reply;
// this writer serialises straight into buffers it keeps from one reply to the next.
#include "platform/http/server/reply_writer.h"

#include <array>
#include <charconv>
#include <ctime>

#include "platform/http/sniff.h"
#include "platform/http/status_text.h"
#include "platform/log/log.h"
#include "platform/text/ascii.h"

namespace platform::http {
namespace {

constexpr bool IsTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// IsTokenChar for every byte value, looked up once a character.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[static_cast<size_t>(c)] = IsTokenChar(static_cast<char>(c));
  return table;
}();

bool IsValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!kTokenChars[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// Appends "name: value\r\n". A line break inside a value would let a value that came from
// outside start a header of its own, so CR and LF become spaces.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  size_t value_start = out.size();
  out.append(value);
  // Two fast searches for the common value without line breaks, a byte loop only for the rest.
  if (value.find('\r') != std::string_view::npos || value.find('\n') != std::string_view::npos) {
    for (char* c = out.data() + value_start; c != out.data() + out.size(); ++c) {
      if (*c == '\r' || *c == '\n') *c = ' ';
    }
  }
  out.append("\r\n");
}

// The header fields the writer treats itself; every other field is copied as it is.
enum class FieldRole {
  kOther,
  kContentLength,
  kTransferEncoding,
  kConnection,
  kContentType,
  kDate
};

FieldRole RoleOf(std::string_view name) {
  switch (name.size()) {  // the length rules out all but one candidate
    case 4:
      return EqualsIgnoreCase(name, "Date") ? FieldRole::kDate : FieldRole::kOther;
    case 10:
      return EqualsIgnoreCase(name, "Connection") ? FieldRole::kConnection : FieldRole::kOther;
    case 12:
      return EqualsIgnoreCase(name, "Content-Type") ? FieldRole::kContentType : FieldRole::kOther;
    case 14:
      return EqualsIgnoreCase(name, "Content-Length") ? FieldRole::kContentLength
                                                      : FieldRole::kOther;
    case 17:
      return EqualsIgnoreCase(name, "Transfer-Encoding") ? FieldRole::kTransferEncoding
                                                         : FieldRole::kOther;
    default:
      return FieldRole::kOther;
  }
}

void AppendNumber(std::string& out, uint64_t n, int base = 10) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, base);
  out.append(buf, end);
}

std::optional<uint64_t> ParseLength(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

bool HasToken(std::string_view list, std::string_view token) {
  for (std::string_view piece; text::NextListElement(list, piece);) {
    if (EqualsIgnoreCase(piece, token)) return true;
  }
  return false;
}

}  // namespace

std::string_view HttpDateNow() {
  thread_local std::time_t cached_second = -1;
  thread_local char text[32];
  thread_local size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached_second = now;
  }
  return std::string_view(text, length);
}

void ReplyWriter::Start(const ReplyRequestInfo& info) {
  info_ = info;
  headers_.Clear();
  status_ = 0;
  fields_.clear();
  has_content_type_ = has_date_ = handler_asked_close_ = false;
  declared_length_.reset();
  body_.clear();
  written_ = sent_ = 0;
  head_sent_ = failed_ = close_after_ = false;
  framing_ = Framing::kNone;
}

void ReplyWriter::ReleaseLargeBuffers(size_t large) {
  for (std::string* buffer : {&fields_, &body_, &prefix_}) {
    if (buffer->capacity() >= large) std::string().swap(*buffer);
  }
  headers_.ReleaseLarge(large);
}

bool ReplyWriter::BodyAllowed() const {
  return !(status_ < 200 || status_ == 204 || status_ == 304);
}

void ReplyWriter::WriteHeader(int status) {
  if (status_ != 0) {
    log::Print("http: status " + std::to_string(status) +
               " dropped: the reply's status was already set");
    return;
  }
  if (status < 100 || status > 999) {
    log::Print("http: invalid reply status " + std::to_string(status) + ", sent as 500");
    status = 500;
  }
  status_ = status;
  CommitHeaders();
}

// Snapshots the headers as they are now; later changes to Header() do not reach the reply.
void ReplyWriter::CommitHeaders() {
  for (const auto& [name, value] : headers_) {
    if (!IsValidFieldName(name)) continue;
    switch (RoleOf(name)) {
      case FieldRole::kContentLength:
        if (auto n = ParseLength(value)) declared_length_ = *n;
        continue;
      case FieldRole::kTransferEncoding:
        continue;  // the writer frames the body
      case FieldRole::kConnection:
        if (HasToken(value, "close")) handler_asked_close_ = true;
        continue;
      case FieldRole::kContentType:
        // Present but empty: no Content-Type at all, and none sniffed either.
        has_content_type_ = true;
        if (value.empty()) continue;
        break;
      case FieldRole::kDate:
        has_date_ = true;
        break;
      case FieldRole::kOther:
        break;
    }
    AppendField(fields_, name, value);
  }
  if (!BodyAllowed()) declared_length_.reset();
}

void ReplyWriter::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  written_ += data.size();
  if (failed_ || !BodyAllowed()) return;
  if (info_.head) {
    // Nothing is sent; keep what sniffing may still need.
    if (!head_sent_ && body_.size() < kSniffLen)
      body_.append(data.substr(0, kSniffLen - body_.size()));
    return;
  }
  if (declared_length_) {
    uint64_t room = *declared_length_ - std::min(*declared_length_, sent_ + body_.size());
    if (data.size() > room) {
      data = data.substr(0, room);  // the declared length is what the client will read
      close_after_ = true;
    }
  }
  body_.append(data);
}

void ReplyWriter::BuildHead(bool final) {
  prefix_.append("HTTP/1.1 ");
  AppendNumber(prefix_, static_cast<uint64_t>(status_));
  prefix_.push_back(' ');
  std::string_view reason = StatusText(status_);
  if (reason.empty()) {
    prefix_.append("status code ");
    AppendNumber(prefix_, static_cast<uint64_t>(status_));
  } else {
    prefix_.append(reason);
  }
  prefix_.append("\r\n");
  prefix_.append(fields_);
  bool body_allowed = BodyAllowed();
  if (body_allowed && !has_content_type_ && !body_.empty()) {
    AppendField(prefix_, "Content-Type", DetectContentType(body_));
  }
  if (!has_date_) AppendField(prefix_, "Date", HttpDateNow());

  if (!body_allowed) {
    framing_ = Framing::kNone;
  } else if (declared_length_) {
    framing_ = Framing::kLength;
    prefix_.append("Content-Length: ");
    AppendNumber(prefix_, *declared_length_);
    prefix_.append("\r\n");
  } else if (final && (!info_.head || written_ > 0)) {
    // A HEAD reply gives the length the GET would have, when the handler wrote that body.
    framing_ = Framing::kLength;
    prefix_.append("Content-Length: ");
    AppendNumber(prefix_, written_);
    prefix_.append("\r\n");
  } else if (final || info_.head) {
    framing_ = Framing::kNone;
  } else if (info_.version >= 11) {
    framing_ = Framing::kChunked;
    prefix_.append("Transfer-Encoding: chunked\r\n");
  } else {
    framing_ = Framing::kUntilClose;
    close_after_ = true;
  }

  if (!info_.keep_alive || handler_asked_close_ || sink_.MustCloseAfterReply()) close_after_ = true;
  if (close_after_ && info_.version >= 11) prefix_.append("Connection: close\r\n");
  if (!close_after_ && info_.version == 10) prefix_.append("Connection: keep-alive\r\n");
  prefix_.append("\r\n");
  head_sent_ = true;
}

Awaitable<Status> ReplyWriter::Flush() {
  if (status_ == 0) WriteHeader(200);
  if (failed_) co_return Fail("http: connection lost");
  prefix_.clear();
  if (!head_sent_) BuildHead(/*final=*/false);
  if (info_.head || !BodyAllowed()) body_.clear();
  std::string_view suffix;
  if (framing_ == Framing::kChunked && !body_.empty()) {
    AppendNumber(prefix_, body_.size(), 16);
    prefix_.append("\r\n");
    suffix = "\r\n";
  }
  if (prefix_.empty() && body_.empty()) co_return Status{};
  Status sent = co_await sink_.Send(prefix_, body_, suffix);
  sent_ += body_.size();
  body_.clear();
  if (!sent) {
    failed_ = true;
    co_return Fail(sent.error().Wrap("http: flush"));
  }
  co_return Status{};
}

Awaitable<bool> ReplyWriter::Finish() {
  if (status_ == 0) WriteHeader(200);
  if (failed_) co_return false;
  prefix_.clear();
  if (!head_sent_) BuildHead(/*final=*/true);
  if (info_.head || !BodyAllowed()) body_.clear();
  std::string_view suffix;
  if (framing_ == Framing::kChunked) {
    if (body_.empty()) {
      prefix_.append("0\r\n\r\n");
    } else {
      AppendNumber(prefix_, body_.size(), 16);
      prefix_.append("\r\n");
      suffix = "\r\n0\r\n\r\n";
    }
  }
  if (declared_length_ && !info_.head && sent_ + body_.size() < *declared_length_) {
    close_after_ = true;  // the body fell short of its declared length: the framing is lost
  }
  if (!prefix_.empty() || !body_.empty()) {
    Status sent = co_await sink_.Send(prefix_, body_, suffix);
    sent_ += body_.size();
    body_.clear();
    if (!sent) co_return false;
  }
  co_return !close_after_;
}

}  // namespace platform::http
