// An in-memory ResponseWriter for unit tests of handlers and middleware: it records the status,
// the headers as they were when the status was committed, and the body bytes.
#pragma once

#include <string>

#include "platform/http/response_writer.h"

namespace platform::http {

class ResponseRecorder final : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  Awaitable<Status> Flush() override;
  bool HeaderWritten() const override { return status_ != 0; }

  int status() const { return status_; }  // 0 until committed
  const Headers& committed_headers() const { return committed_; }
  const std::string& body() const { return body_; }
  int superfluous_write_headers() const { return superfluous_; }
  int flushes() const { return flushes_; }

 private:
  Headers headers_;
  Headers committed_;
  std::string body_;
  int status_ = 0;
  int superfluous_ = 0;
  int flushes_ = 0;
};

}  // namespace platform::http
