// Static files from a directory tree: the handlers behind a "/static/*" route and single-file
// routes.
//
// Every request opens and reads its file afresh: nothing is cached, so changes on disk are
// served at once, and the handlers keep no state between requests (safe to share across
// threads). File reads are blocking system calls on the serving thread, bounded to one chunk
// (kFileChunkBytes) at a time; large files are streamed, never held whole in memory.
#pragma once

#include <filesystem>
#include <string>

#include "platform/http/fileserver/clean_path.h"
#include "platform/http/handler.h"

namespace platform::http {

// Serves the files and directories under `root` by the request's decoded path (req.path):
// 1. The path is made absolute and cleaned (CleanPath): no request reaches outside `root`,
//    whatever its "..", encoded slashes or backslashes. Symbolic links inside `root` are
//    followed as the operating system does (the tree is trusted data). A path holding a NUL
//    byte names no file (404).
// 2. A path ending in "/index.html" is answered 301 "Location: ./".
// 3. A directory asked for without a trailing "/" is answered 301 with the last segment plus
//    "/"; a file asked for with one, 301 with "../" and its name. Every redirect Location is
//    relative, its segment percent-escaped, and keeps the request's query.
// 4. A directory is served as its index.html when it has one, else as an HTML listing
//    ("text/html; charset=utf-8", Last-Modified, 304 for If-Modified-Since on GET and HEAD).
// 5. A regular file is served by ServeContent (types, conditional and range requests, HEAD).
// 6. Failures: missing 404 "404 page not found", access denied 403 "403 Forbidden", anything
//    else (a socket, a FIFO, an I/O error) 500 "500 Internal Server Error" (see
//    WriteErrorReply).
// The request method is not looked at beyond HEAD and the conditional rules: every method reads
// like GET.
Handler FileServer(std::filesystem::path root);

// Serves the one file (or directory, by step 4 above) at `file`, whatever the request path:
// no redirects and no path cleaning, only steps 4 to 6.
Handler ServeFile(std::filesystem::path file);

// Hands requests whose decoded path starts with `prefix` to `next` with the prefix removed from
// req.path and from req.raw_path (the client's escaped form), changing the request in place.
// Other requests, including those whose non-empty raw_path lacks the prefix in its escaped
// form, get the plain-text 404 "404 page not found" reply. `prefix` has no trailing "/"
// ("/static"), so "/static/x" reaches `next` as "/x".
Handler StripPrefix(std::string prefix, Handler next);

}  // namespace platform::http
