/*
 * Builds request handlers as lambdas that share immutable settings through a shared_ptr and start
 * a coroutine for each request. Under a root, ServeFromRoot cleans the path, opens and stats the
 * file and settles redirects before ServeOpened sees it; a single-file route joins at ServeOpened
 * directly. From there a regular file goes to ServeContent and a directory to its index or a
 * listing. Failed opens and stats arrive as errno values, which StatusForErrno turns into the
 * reply status.
 */
#include "platform/http/fileserver/file_server.h"

#include <memory>
#include <string_view>

#include "platform/http/fileserver/dir_listing.h"
#include "platform/http/fileserver/http_date.h"
#include "platform/http/fileserver/os_file.h"
#include "platform/http/fileserver/preconditions.h"
#include "platform/http/fileserver/reply.h"
#include "platform/http/fileserver/serve_content.h"
#include "platform/text/url.h"

namespace platform::http {
namespace {

using SharedPath = std::shared_ptr<const std::filesystem::path>;

// The last segment of a path, trailing slashes ignored: "/a/b/" -> "b".
std::string_view LastSegment(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // For "/" alone the loop leaves the slash in place, and the result is empty.
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Awaitable<void> ServeListing(ResponseWriter& w, const Request& req, const File& dir,
                             const struct stat& st, std::string_view title_path) {
  const std::time_t modified = st.st_mtim.tv_sec;
  // Checked before the directory is read, so a 304 costs no reading.
  if (EvaluateIfModifiedSince(req, modified) == PreconditionOutcome::kNotModified) {
    w.Header().Set("Last-Modified", FormatHttpDate(modified));
    w.WriteHeader(304);
    co_return;
  }
  std::expected<std::vector<DirEntry>, int> entries = ReadDirectory(dir.fd());
  if (!entries) {
    // An error status is still possible here because the success headers are set only after the
    // read has worked.
    WriteErrorReply(w, req, StatusForErrno(entries.error()));
    co_return;
  }
  std::string page = RenderDirectoryListing(title_path, std::move(*entries));
  w.Header().Set("Last-Modified", FormatHttpDate(modified));
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  WriteStatusAndBody(w, req, 200, page);
}

// A directory: its index.html when that is a regular file, else the listing. An index.html
// that exists but cannot be opened is answered as that failure, never with the listing it was
// put there to hide.
Awaitable<void> ServeDirectory(ResponseWriter& w, const Request& req, const File& dir,
                               const struct stat& st, const std::filesystem::path& dir_path,
                               std::string_view title_path) {
  std::expected<File, int> index = File::Open(dir_path / "index.html");
  // ENOENT also covers an index.html that is a dangling link, so that case gets the listing.
  if (!index && index.error() != ENOENT) {
    WriteErrorReply(w, req, StatusForErrno(index.error()));
    co_return;
  }
  if (index) {
    std::expected<struct stat, int> index_st = index->Stat();
    if (!index_st) {
      WriteErrorReply(w, req, StatusForErrno(index_st.error()));
      co_return;
    }
    // An index.html that opens but is not a regular file, such as a directory, falls through to
    // the listing.
    if (S_ISREG(index_st->st_mode)) {
      co_await ServeContent(w, req, *index, *index_st, "index.html");
      co_return;
    }
  }
  co_await ServeListing(w, req, dir, st, title_path);
}

// Serves the opened `file` (at `path`) as a directory or a regular file; the name of `path` gives
// the content type and `title_path` heads a listing.
Awaitable<void> ServeOpened(ResponseWriter& w, const Request& req, const File& file,
                            const struct stat& st, const std::filesystem::path& path,
                            std::string_view title_path) {
  if (S_ISDIR(st.st_mode)) {
    co_await ServeDirectory(w, req, file, st, path, title_path);
  } else if (S_ISREG(st.st_mode)) {
    // The temporary from filename() lives until the whole co_await expression ends, so the view
    // into it stays valid while the content is sent.
    co_await ServeContent(w, req, file, st, path.filename().native());
  } else {
    // A FIFO ends up here, since File::Open opens it without waiting.
    WriteErrorReply(w, req, 500);
  }
}

// Takes `root` by value so that the coroutine frame owns a reference while suspended. `w` and
// `req` are plain references and must outlive the coroutine.
Awaitable<void> ServeFromRoot(ResponseWriter& w, Request& req, SharedPath root) {
  std::string request_path = req.path;
  if (!request_path.starts_with('/')) request_path.insert(0, "/");
  // The path reaches open() as a C string, which ends at the first NUL: "/a\0b" would otherwise
  // open "a".
  if (request_path.find('\0') != std::string::npos) {
    WriteErrorReply(w, req, 404);
    co_return;
  }
  if (request_path.ends_with("/index.html")) {
    WriteRedirect(w, req, "./");
    co_return;
  }

  const std::string cleaned = CleanPath(request_path);
  // The leading slash must go, because joining an absolute path with operator/ would discard the
  // root: "/a/b" is appended as "a/b".
  const std::filesystem::path path = cleaned == "/" ? *root : *root / cleaned.substr(1);
  std::expected<File, int> file = File::Open(path);
  if (!file) {
    WriteErrorReply(w, req, StatusForErrno(file.error()));
    co_return;
  }
  std::expected<struct stat, int> st = file->Stat();
  if (!st) {
    WriteErrorReply(w, req, StatusForErrno(st.error()));
    co_return;
  }

  const bool is_dir = S_ISDIR(st->st_mode);
  // Taken from the request path, as CleanPath drops the trailing slash.
  const bool ends_in_slash = request_path.ends_with('/');
  if (is_dir && !ends_in_slash) {
    // A client at "/a/b" resolves "b/" to "/a/b/". Without that slash, the relative links of a
    // listing would resolve against "/a/".
    WriteRedirect(w, req, text::PercentEncode(LastSegment(request_path)) + "/");
    co_return;
  }
  if (!is_dir && ends_in_slash) {
    // A client at "/a/f.txt/" resolves "../f.txt" to "/a/f.txt".
    WriteRedirect(w, req, "../" + text::PercentEncode(LastSegment(request_path)));
    co_return;
  }
  // A subdirectory gets its slash back for the heading, "/a/b/", while the root stays a single
  // "/".
  const std::string title_path = is_dir && cleaned != "/" ? cleaned + "/" : cleaned;
  co_await ServeOpened(w, req, *file, *st, path, title_path);
}

Awaitable<void> ServeOneFile(ResponseWriter& w, Request& req, SharedPath file_path) {
  std::expected<File, int> file = File::Open(*file_path);
  if (!file) {
    WriteErrorReply(w, req, StatusForErrno(file.error()));
    co_return;
  }
  std::expected<struct stat, int> st = file->Stat();
  if (!st) {
    WriteErrorReply(w, req, StatusForErrno(st.error()));
    co_return;
  }
  // Should this be a directory, its listing is headed by the last path component, not the full
  // path on disk.
  co_await ServeOpened(w, req, *file, *st, *file_path, file_path->filename().native());
}

using PrefixAndNext = std::shared_ptr<const std::pair<std::string, Handler>>;

Awaitable<void> ServeStripped(ResponseWriter& w, Request& req, PrefixAndNext state) {
  const auto& [prefix, next] = *state;
  // Both forms are tested before either is changed, so `next` never gets a half-stripped request.
  // With prefix "/static", a raw path of "/%73tatic/x" is refused although it decodes to a match.
  if (!req.path.starts_with(prefix) ||
      (!req.raw_path.empty() && !req.raw_path.starts_with(prefix))) {
    WriteErrorReply(w, req, 404);
    co_return;
  }
  req.path.erase(0, prefix.size());
  if (!req.raw_path.empty()) req.raw_path.erase(0, prefix.size());
  co_await next(w, req);
}

}  // namespace

Handler FileServer(std::filesystem::path root) {
  auto shared_root = std::make_shared<const std::filesystem::path>(std::move(root));
  // The lambda is not itself a coroutine: it passes the shared_ptr as an argument, which is copied
  // into the coroutine frame. A coroutine lambda would read its capture through the lambda object,
  // which might be gone after a suspension.
  return [shared_root](ResponseWriter& w, Request& req) -> Awaitable<void> {
    return ServeFromRoot(w, req, shared_root);
  };
}

Handler ServeFile(std::filesystem::path file) {
  auto shared_file = std::make_shared<const std::filesystem::path>(std::move(file));
  return [shared_file](ResponseWriter& w, Request& req) -> Awaitable<void> {
    return ServeOneFile(w, req, shared_file);
  };
}

Handler StripPrefix(std::string prefix, Handler next) {
  auto state =
      std::make_shared<const std::pair<std::string, Handler>>(std::move(prefix), std::move(next));
  // `state` also keeps `next` alive until the inner handler has finished.
  return [state](ResponseWriter& w, Request& req) -> Awaitable<void> {
    return ServeStripped(w, req, state);
  };
}

}  // namespace platform::http
