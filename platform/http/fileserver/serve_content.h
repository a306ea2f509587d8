// Serving the content of one open regular file: validators, conditional requests, content type,
// ranges and the body, streamed in bounded chunks.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string_view>

#include "platform/asio/asio.h"
#include "platform/http/fileserver/os_file.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace platform::http {

// The most file bytes held in memory at once, and the size of each write between flushes.
inline constexpr size_t kFileChunkBytes = 64 * 1024;

// Replies with the content of `file` (a regular file whose fstat is `st`), `name` giving the
// content type by extension (else the first 512 bytes are sniffed):
// - "Last-Modified" from st's modification time (seconds); conditional requests answered 304
//   or 412 first (see EvaluatePreconditions);
// - "Accept-Ranges: bytes"; a Range field, unless If-Range rules it out, gives 206 with one
//   part and "Content-Range", or a "multipart/byteranges" body with a random boundary for
//   several parts; 416 with "Content-Range: bytes */SIZE" when it cannot be satisfied;
// - otherwise 200 with "Content-Length" and the whole content.
// HEAD gets the same headers without a body. A Content-Type already set on `w` is kept.
// Bodies larger than kFileChunkBytes are written a chunk at a time with a Flush after each, and
// writing stops when a Flush fails (the client is gone). When the file cannot be read to the
// promised length after the status was committed, throws AbortHandler so that the connection
// is closed instead of ending a short body.
// REQUIRES: no status has been written; `file` is positioned anywhere (reads are positional).
Awaitable<void> ServeContent(ResponseWriter& w, const Request& req, const File& file,
                             const struct stat& st, std::string_view name);

}  // namespace platform::http
