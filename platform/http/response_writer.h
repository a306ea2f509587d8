// The reply side of a request, as handlers and middleware see it.
//
// A reply is committed in two moves: the status (with the headers as they are at that moment)
// and then body bytes. Write() buffers; the server decides framing when the handler returns:
// Content-Length when the whole body is known then, chunked encoding when Flush() pushed part of
// it earlier. A HEAD request's reply carries the headers and no body.
//
// Thread safety: none; a writer belongs to the task serving its request.
#pragma once

#include <string_view>

#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/http/headers.h"

namespace platform::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The reply headers. Changes after the status is written have no effect on the reply.
  virtual Headers& Header() = 0;

  // Commits the status and the headers as they are now. Only the first call counts: a later
  // call is dropped and the server logs a warning line for it.
  virtual void WriteHeader(int status) = 0;

  // Appends body bytes, first committing status 200 when no status was written. When the reply
  // has no Content-Type, the server sets one detected from the first 512 body bytes.
  virtual void Write(std::string_view data) = 0;

  // Sends what is buffered to the client now. Fails when the client is gone; later writes are
  // then discarded. Handlers that stream large bodies call it to bound memory.
  virtual Awaitable<Status> Flush() = 0;

  // Whether a status has been committed (explicitly or by Write).
  virtual bool HeaderWritten() const = 0;
};

// Thrown by a handler to abort its reply: the server closes the connection without answering.
// Failure recovery lets it pass.
struct AbortHandler {};

}  // namespace platform::http
