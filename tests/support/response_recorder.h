// An in-memory ResponseWriter for unit tests of handlers and middleware: it records the status,
// the headers as they were when the status was committed, and the body bytes. Header-only, so
// that fuzz targets and benchmarks can use it without the rest of the test support.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/response_writer.h"

namespace test_support {

class ResponseRecorder final : public platform::http::ResponseWriter {
 public:
  platform::http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ != 0) {
      ++superfluous_;
      return;
    }
    status_ = status;
    committed_ = headers_;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    body_.append(data);
  }
  platform::Awaitable<platform::Status> Flush() override {
    if (status_ == 0) WriteHeader(200);
    ++flushes_;
    co_return platform::Status{};
  }
  bool HeaderWritten() const override { return status_ != 0; }

  int status() const { return status_; }  // 0 until committed
  const platform::http::Headers& committed_headers() const { return committed_; }
  const std::string& body() const { return body_; }
  // Calls of WriteHeader after the status was committed (which a real reply ignores).
  int superfluous_write_headers() const { return superfluous_; }
  int flushes() const { return flushes_; }

 private:
  platform::http::Headers headers_;
  platform::http::Headers committed_;
  std::string body_;
  int status_ = 0;
  int superfluous_ = 0;
  int flushes_ = 0;
};

}  // namespace test_support
