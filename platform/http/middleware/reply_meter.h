// A reply writer for middleware that observes replies: it passes everything on to the writer it
// wraps and notes the status committed through it and the body bytes written through it.
//
// Thread safety: none; like the writer it wraps, it belongs to the task serving the request.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/http/response_writer.h"

namespace platform::http::middleware {

class ReplyMeter final : public ResponseWriter {
 public:
  explicit ReplyMeter(ResponseWriter& inner) : inner_(inner) {}

  Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    inner_.WriteHeader(status);
  }
  void Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    bytes_ += data.size();
    inner_.Write(data);
  }
  Awaitable<Status> Flush() override { return inner_.Flush(); }
  bool HeaderWritten() const override { return inner_.HeaderWritten(); }

  // The first status committed, or 0 while none is.
  int status() const { return status_; }
  // The status the client gets once the handler has returned normally: a handler that commits
  // nothing gets 200 from the server.
  int FinalStatus() const { return status_ == 0 ? 200 : status_; }
  // Body bytes written, as they leave the chain (compressed when the reply is).
  uint64_t bytes() const { return bytes_; }

 private:
  ResponseWriter& inner_;
  int status_ = 0;
  uint64_t bytes_ = 0;
};

}  // namespace platform::http::middleware
