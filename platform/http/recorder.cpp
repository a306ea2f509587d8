/*
 * Keeps a reply in memory, where a Write or Flush before any status commits 200.
 */
#include "platform/http/recorder.h"

namespace platform::http {

void ResponseRecorder::WriteHeader(int status) {
  if (status_ != 0) {
    ++superfluous_;
    return;
  }
  status_ = status;
  // A copy, so later changes through Header() leave it alone.
  committed_ = headers_;
}

void ResponseRecorder::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  body_.append(data);
}

Awaitable<Status> ResponseRecorder::Flush() {
  if (status_ == 0) WriteHeader(200);
  ++flushes_;
  co_return Status{};
}

}  // namespace platform::http
