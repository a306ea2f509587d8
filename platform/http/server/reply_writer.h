// The server's ResponseWriter: commits the status and headers, buffers body bytes and frames
// the reply (Content-Length when the whole body is known at the end, chunked after an earlier
// Flush on HTTP/1.1, delimited by closing the connection on HTTP/1.0), sniffs a missing
// Content-Type and adds Date. One writer serves every request of a connection in turn, so its
// buffers are reused. Internal to the server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/response_writer.h"

namespace platform::http {

// Where a reply's bytes go, and what the connection adds to the decision to close.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // Writes prefix, body and suffix, in this order, as one send.
  virtual Awaitable<Status> Send(std::string_view prefix, std::string_view body,
                                 std::string_view suffix) = 0;
  // Asked when the reply head is built: whether the connection must close after this reply
  // (shutting down, request body that will not be drained, ...).
  virtual bool MustCloseAfterReply() = 0;
};

struct ReplyRequestInfo {
  int version = 11;        // of the request: 10 or 11
  bool head = false;       // a HEAD request: headers only
  bool keep_alive = true;  // whether the request allows another one on the connection
};

class ReplyWriter final : public ResponseWriter {
 public:
  explicit ReplyWriter(ReplySink& sink) : sink_(sink) {}

  // Makes the writer ready for the next request's reply.
  void Start(const ReplyRequestInfo& info);

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  Awaitable<Status> Flush() override;
  bool HeaderWritten() const override { return status_ != 0; }

  // Sends what is left of the reply (all of it when nothing was flushed). Returns whether the
  // connection may serve another request afterwards.
  Awaitable<bool> Finish();

  // Between replies: frees each buffer whose capacity has reached `large`, instead of keeping it
  // for the next reply.
  void ReleaseLargeBuffers(size_t large);

  // Whether the head has been sent (by Flush).
  bool head_sent() const { return head_sent_; }

 private:
  enum class Framing { kNone, kLength, kChunked, kUntilClose };

  void CommitHeaders();
  void BuildHead(bool final);
  bool BodyAllowed() const;

  ReplySink& sink_;
  ReplyRequestInfo info_;
  Headers headers_;
  int status_ = 0;
  // The committed header fields, serialised, without the ones the writer decides itself.
  std::string fields_;
  bool has_content_type_ = false;
  bool has_date_ = false;
  bool handler_asked_close_ = false;
  std::optional<uint64_t> declared_length_;
  std::string body_;      // body bytes not yet sent (for HEAD: only the first bytes, to sniff)
  uint64_t written_ = 0;  // body bytes the handler wrote
  uint64_t sent_ = 0;     // body bytes handed to the sink
  bool head_sent_ = false;
  bool failed_ = false;
  bool close_after_ = false;
  Framing framing_ = Framing::kNone;
  std::string prefix_;  // scratch for the head and chunk-size lines
};

// "Sun, 06 Nov 1994 08:49:37 GMT" for the current second.
std::string_view HttpDateNow();

}  // namespace platform::http
