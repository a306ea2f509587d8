/*
 * Builds the short replies whose whole body is known beforehand and maps errno values to HTTP
 * statuses. WriteErrorReply picks a fixed text, adjusts the headers and leaves the commit to
 * WriteStatusAndBody, so header changes have to come before that call. StatusForErrno yields only
 * statuses that WriteErrorReply has a text for.
 */
#include "platform/http/fileserver/reply.h"

#include <cerrno>
#include <string>

namespace platform::http {

void WriteStatusAndBody(ResponseWriter& w, const Request& req, int status, std::string_view body) {
  // The length is the body's even for HEAD, so HEAD announces the size that another method would
  // get.
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  if (req.method != "HEAD" && !body.empty()) w.Write(body);
}

void WriteErrorReply(ResponseWriter& w, const Request& req, int status) {
  std::string_view text;
  switch (status) {
    case 403:
      text = "403 Forbidden\n";
      break;
    case 404:
      text = "404 page not found\n";
      break;
    case 416:
      text = "416 Requested Range Not Satisfiable\n";
      break;
    default:
      text = "500 Internal Server Error\n";
      // The status is rewritten along with the text, so that the two agree for an unlisted value.
      status = 500;
  }
  Headers& h = w.Header();
  for (std::string_view name : {"Cache-Control", "Content-Encoding", "ETag", "Last-Modified"}) {
    h.Del(name);
  }
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  WriteStatusAndBody(w, req, status, text);
}

int StatusForErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      return 404;
    case EACCES:
    case EPERM:
      return 403;
    default:
      return 500;
  }
}

void WriteRedirect(ResponseWriter& w, const Request& req, std::string location) {
  // "/docs/" with the query "a=1" becomes "/docs/?a=1".
  if (!req.raw_query.empty()) location.append("?").append(req.raw_query);
  w.Header().Set("Location", location);
  w.WriteHeader(301);
}

}  // namespace platform::http
