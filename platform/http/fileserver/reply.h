// The small replies the file server writes itself: plain-text errors and redirects.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace platform::http {

// Commits `status` with "Content-Length" set to body.size() and writes `body`, except for HEAD
// requests, which get the headers alone.
void WriteStatusAndBody(ResponseWriter& w, const Request& req, int status, std::string_view body);

// A plain-text error reply: "404 page not found" for 404, "403 Forbidden", "500 Internal Server
// Error", "416 Requested Range Not Satisfiable", each followed by "\n", with "Content-Type:
// text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff". The headers Cache-Control,
// Content-Encoding, ETag and Last-Modified set earlier are removed first: they described the
// content this reply replaces. Other headers set earlier (Content-Range for 416) stay.
// REQUIRES: status is one of 403, 404, 416, 500, and no status has been written.
void WriteErrorReply(ResponseWriter& w, const Request& req, int status);

// The error status for an errno from opening or reading a file: 404 when the file does not
// exist (ENOENT, ENOTDIR, and ENAMETOOLONG, since no such name can exist), 403 when access is
// denied (EACCES, EPERM), 500 otherwise.
int StatusForErrno(int error);

// Answers 301 with "Location" set to `location`, followed by "?" and the request's query when
// it has one. `location` must already be escaped.
void WriteRedirect(ResponseWriter& w, const Request& req, std::string location);

}  // namespace platform::http
