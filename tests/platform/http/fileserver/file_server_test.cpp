/*
 * Runs the file handlers in process, without a network, against a real directory tree built afresh
 * for each fixture test. Most tests fill a table of Case entries, run each request through Get
 * into a ResponseRecorder and let Check compare the outcome. Where the pace of writing matters,
 * StreamCheckingWriter takes the recorder's place and can change the file or fail a flush in the
 * middle of a reply. Permission checks need a process without root rights, so they run in a forked
 * child that reports through a pipe. The last two tests leave the fixture and use the repository's
 * own web/static.
 */
#include "platform/http/fileserver/file_server.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>
#include <map>

#include "platform/http/fileserver/serve_content.h"
#include "tests/platform/http/fileserver/fixture.h"

namespace fileserver_test {
namespace {

using platform::http::FileServer;
using platform::http::Headers;
using platform::http::ServeFile;
using platform::http::StripPrefix;

constexpr std::string_view kHello = "hello, world\n";
// Each digit equals its own offset, so the body of a range reply shows directly which bytes were
// picked: offsets 2 to 4 give "234".
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kNotFound = "404 page not found\n";

// root/ holds the served tree; secret.txt sits beside it and must never be reachable.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "root";
    WriteFile(dir_.path() / "secret.txt", "top secret\n");
    WriteFile(root_ / "hello.txt", kHello);
    WriteFile(root_ / "digits.txt", kDigits);
    WriteFile(root_ / "empty.txt", "");
    WriteFile(root_ / "STYLE.CSS", "body{}");
    WriteFile(root_ / "noext", "<html><body>sniffed");
    // The explicit length is needed: built from the bare literal, the string would end at the
    // first NUL and the file would be empty.
    WriteFile(root_ / "data.bin", std::string("\x00\x01\x02\x03", 4));
    WriteFile(root_ / "site" / "index.html", "<p>site index</p>");
    WriteFile(root_ / "list" / "<a&b>.txt", "x");
    WriteFile(root_ / "list" / "100%?.txt", "x");
    WriteFile(root_ / "list" / "a:b #1.txt", "x");
    fs::create_directories(root_ / "list" / "child");
    fs::create_symlink("hello.txt", root_ / "link.txt");
    fs::create_symlink("../secret.txt", root_ / "out.txt");  // the tree is trusted: followed
    // A socket file is found by a lookup but cannot be opened for reading, which makes it the
    // entry that leads to a 500 instead of a 404.
    MakeSocketFile(root_ / "sock");
    // Must stay last. Creating an entry updates the modification time of the directory holding it,
    // and the listing tests expect /list/ to report kFileDate.
    SetDirectoryTimes(root_);
  }

  // The request is taken by value because handlers receive it as a mutable reference. A table
  // entry passed in is copied, so whatever a handler does to the path leaves the entry as it was.
  ResponseRecorder Get(const Handler& h, Request req) {
    ResponseRecorder rec;
    RunHandler(h, req, rec);
    return rec;
  }

  TempDir dir_;
  fs::path root_;
};

// Expected header: a value, or nullopt for "must be absent".
using HeaderWant = std::pair<std::string, std::optional<std::string>>;

// One request with its expected reply. Headers that are not listed are not checked, so a case
// names just those it is about.
struct Case {
  std::string name;
  Request req;
  int status;
  std::vector<HeaderWant> headers;
  std::optional<std::string> body;  // nullopt: not checked
};

// Uses EXPECT throughout, so a single wrong reply reports its status, headers and body together,
// and the remaining cases of the table still run. The trace puts the case name on each of those
// failures.
void Check(const Case& c, const ResponseRecorder& rec) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(rec.status(), c.status);
  const Headers& got = rec.committed_headers();
  for (const auto& [name, want] : c.headers) {
    if (want) {
      EXPECT_EQ(got.Get(name), *want) << name;
    } else {
      EXPECT_FALSE(got.Has(name)) << name << ": " << got.Get(name);
    }
  }
  // An empty string is a real expectation, that no body was sent, and differs from nullopt. The
  // HEAD and 304 cases rely on this.
  if (c.body) {
    EXPECT_EQ(rec.body(), *c.body);
  }
}

// Shared by the 404 cases. The length is that of kNotFound, 19 bytes, and HEAD has to announce it
// as well although it sends none of them.
std::vector<HeaderWant> NotFoundHeaders() {
  return {{"Content-Type", "text/plain; charset=utf-8"},
          {"X-Content-Type-Options", "nosniff"},
          {"Content-Length", std::to_string(kNotFound.size())}};
}

// One handler answers the whole table in turn, so state left behind by one request would show up
// in a later case.
TEST_F(FileServerTest, ServesFilesRedirectsAndErrors) {
  Handler h = FileServer(root_);
  const std::string css = "text/css; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  // Locations are relative to the requested URL. From /site, "site/" resolves to /site/; from
  // /site/index.html, "./" also gives /site/; from /hello.txt/, "../hello.txt" gives /hello.txt.
  // The 300-byte name exceeds the usual limit of 255 for one path component, and that lookup error
  // has to come out as 404, not 500. The NUL case passes its length, 10 + 1 + 4 = 15, because
  // otherwise the string would stop at the NUL and ask for the existing hello.txt.
  std::vector<Case> cases = {
      {"plain file",
       MakeRequest("GET", "/hello.txt"),
       200,
       {{"Content-Type", text},
        {"Content-Length", "13"},
        {"Last-Modified", std::string(kFileDate)},
        {"Accept-Ranges", "bytes"},
        {"ETag", std::nullopt}},
       std::string(kHello)},
      {"HEAD has the headers and no body",
       MakeRequest("HEAD", "/hello.txt"),
       200,
       {{"Content-Type", text}, {"Content-Length", "13"}},
       ""},
      {"POST reads like GET", MakeRequest("POST", "/hello.txt"), 200, {}, std::string(kHello)},
      {"DELETE reads like GET", MakeRequest("DELETE", "/hello.txt"), 200, {}, std::string(kHello)},
      {"empty file", MakeRequest("GET", "/empty.txt"), 200, {{"Content-Length", "0"}}, ""},
      {"extension compared without case",
       MakeRequest("GET", "/STYLE.CSS"),
       200,
       {{"Content-Type", css}},
       "body{}"},
      {"unknown extension is sniffed as html",
       MakeRequest("GET", "/noext"),
       200,
       {{"Content-Type", "text/html; charset=utf-8"}},
       std::nullopt},
      {"unknown extension is sniffed as binary",
       MakeRequest("GET", "/data.bin"),
       200,
       {{"Content-Type", "application/octet-stream"}},
       std::nullopt},
      {"symbolic link inside the tree",
       MakeRequest("GET", "/link.txt"),
       200,
       {},
       std::string(kHello)},
      {"symbolic link out of the tree is followed",
       MakeRequest("GET", "/out.txt"),
       200,
       {},
       "top secret\n"},
      {"missing file", MakeRequest("GET", "/missing.txt"), 404, NotFoundHeaders(),
       std::string(kNotFound)},
      {"missing directory on the way",
       MakeRequest("GET", "/nope/hello.txt"),
       404,
       {},
       std::string(kNotFound)},
      {"a file used as a directory",
       MakeRequest("GET", "/hello.txt/x"),
       404,
       {},
       std::string(kNotFound)},
      {"HEAD of a missing file",
       MakeRequest("HEAD", "/missing.txt"),
       404,
       {{"Content-Length", std::to_string(kNotFound.size())}},
       ""},
      {"a socket cannot be opened",
       MakeRequest("GET", "/sock"),
       500,
       {{"Content-Type", text}, {"X-Content-Type-Options", "nosniff"}},
       "500 Internal Server Error\n"},
      {"name too long",
       MakeRequest("GET", "/" + std::string(300, 'n')),
       404,
       {},
       std::string(kNotFound)},

      {"index.html redirects to ./",
       MakeRequest("GET", "/site/index.html"),
       301,
       {{"Location", "./"}},
       ""},
      {"index.html redirect keeps the query",
       MakeRequest("GET", "/index.html", {}, "a=1&b=2"),
       301,
       {{"Location", "./?a=1&b=2"}},
       std::nullopt},
      {"index.html redirect even when missing",
       MakeRequest("GET", "/list/index.html"),
       301,
       {{"Location", "./"}},
       std::nullopt},
      {"directory without slash",
       MakeRequest("GET", "/site"),
       301,
       {{"Location", "site/"}},
       std::nullopt},
      {"directory redirect keeps the query",
       MakeRequest("GET", "/list/child", {}, "q"),
       301,
       {{"Location", "child/?q"}},
       std::nullopt},
      {"file with slash",
       MakeRequest("GET", "/list/../hello.txt/"),
       301,
       {{"Location", "../hello.txt"}},
       std::nullopt},
      {"directory served by its index.html",
       MakeRequest("GET", "/site/"),
       200,
       {{"Content-Type", "text/html; charset=utf-8"}, {"Last-Modified", std::string(kFileDate)}},
       "<p>site index</p>"},

      // Traversal: the decoded path is cleaned before it meets the disk, so every one of these
      // lands inside root, where no secret.txt exists.
      {"dot-dot", MakeRequest("GET", "/../secret.txt"), 404, {}, std::string(kNotFound)},
      {"dot-dot after a directory",
       MakeRequest("GET", "/site/../../secret.txt"),
       404,
       {},
       std::string(kNotFound)},
      {"percent-encoded dot-dot",
       MakeRequest("GET", "/../secret.txt", {}, "", "/%2e%2e/secret.txt"),
       404,
       {},
       std::string(kNotFound)},
      {"encoded slash",
       MakeRequest("GET", "/site/../../secret.txt", {}, "", "/site%2F..%2F..%2Fsecret.txt"),
       404,
       {},
       std::string(kNotFound)},
      {"backslashes are name bytes",
       MakeRequest("GET", "/..\\secret.txt"),
       404,
       {},
       std::string(kNotFound)},
      {"relative path", MakeRequest("GET", "../secret.txt"), 404, {}, std::string(kNotFound)},
      {"NUL byte",
       MakeRequest("GET", std::string("/hello.txt\0.png", 15)),
       404,
       {},
       std::string(kNotFound)},
      {"cleaning that stays inside",
       MakeRequest("GET", "//site/..//./hello.txt"),
       200,
       {},
       std::string(kHello)},
  };
  for (Case& c : cases) Check(c, Get(h, c.req));
}

// A directory asked for without its slash has its own name copied into the Location header, so
// names holding URL or header syntax show whether the escaping works. Left as it is, the question
// mark would start a query and cut the name short.
TEST_F(FileServerTest, RedirectLocationsAreEscapedSegments) {
  fs::create_directories(root_ / "a b?c");
  fs::create_directories(root_ / "x:y");
  // Linux allows any byte except NUL and slash in a file name, so this directory can really be
  // created.
  fs::create_directories(root_ / "evil\r\nSet-Cookie: x");
  Handler h = FileServer(root_);
  std::vector<Case> cases = {
      {"space and question mark",
       MakeRequest("GET", "/a b?c"),
       301,
       {{"Location", "a%20b%3Fc/"}},
       std::nullopt},
      // Unescaped, "x:y/" would read as a URL of scheme "x".
      {"colon", MakeRequest("GET", "/x:y"), 301, {{"Location", "x%3Ay/"}}, std::nullopt},
      {"line break cannot reach the header",
       MakeRequest("GET", "/evil\r\nSet-Cookie: x"),
       301,
       {{"Location", "evil%0D%0ASet-Cookie%3A%20x/"}},
       std::nullopt},
  };
  for (Case& c : cases) Check(c, Get(h, c.req));
}

// The files carry no entity tag, so a quoted tag matches nothing: If-Match with "abc" fails with
// 412, while If-None-Match with "abc" lets the request through. A star matches because the file
// exists.
TEST_F(FileServerTest, ConditionalRequestsInOrderOfPrecedence) {
  Handler h = FileServer(root_);
  const std::string now(kFileDate);
  // One second on either side of the files' time, 22:13:20. HTTP dates count whole seconds, so
  // these are the nearest dates that can differ, and a comparison off by one would be noticed.
  const std::string before = "Tue, 14 Nov 2023 22:13:19 GMT";
  const std::string after = "Tue, 14 Nov 2023 22:13:21 GMT";
  auto get = [](HeaderList headers, std::string method = "GET") {
    return MakeRequest(std::move(method), "/hello.txt", std::move(headers));
  };
  // A 304 has no content to describe, so the type and length must be gone, while the date remains
  // for the client to keep with its copy.
  const std::vector<HeaderWant> not_modified = {
      {"Last-Modified", now}, {"Content-Type", std::nullopt}, {"Content-Length", std::nullopt}};
  // The precedence cases pair headers that would give different answers alone, so the status tells
  // which one decided. If-Match with a star gives 200 and an earlier If-Unmodified-Since gives
  // 412; together they must give 200. The method matters too: a matching If-None-Match is 304 for
  // GET but 412 for POST, and If-Modified-Since has no effect on POST.
  std::vector<Case> cases = {
      {"If-Modified-Since at the modification time", get({{"If-Modified-Since", now}}), 304,
       not_modified, ""},
      {"If-Modified-Since later", get({{"If-Modified-Since", after}}), 304, {}, ""},
      {"If-Modified-Since earlier",
       get({{"If-Modified-Since", before}}),
       200,
       {},
       std::string(kHello)},
      {"If-Modified-Since in asctime form",
       get({{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}),
       304,
       {},
       ""},
      {"If-Modified-Since not a date",
       get({{"If-Modified-Since", "yesterday"}}),
       200,
       {},
       std::string(kHello)},
      {"If-Modified-Since on HEAD", get({{"If-Modified-Since", now}}, "HEAD"), 304, {}, ""},
      {"If-Modified-Since ignored for POST",
       get({{"If-Modified-Since", now}}, "POST"),
       200,
       {},
       std::string(kHello)},

      {"If-Unmodified-Since earlier", get({{"If-Unmodified-Since", before}}), 412, {}, ""},
      {"If-Unmodified-Since at the time",
       get({{"If-Unmodified-Since", now}}),
       200,
       {},
       std::string(kHello)},
      {"If-Unmodified-Since not a date",
       get({{"If-Unmodified-Since", "x"}}),
       200,
       {},
       std::string(kHello)},

      {"If-Match star", get({{"If-Match", "*"}}), 200, {}, std::string(kHello)},
      {"If-Match an entity tag", get({{"If-Match", "\"abc\""}}), 412, {}, ""},
      {"If-Match a list with star",
       get({{"If-Match", "\"abc\", *"}}),
       200,
       {},
       std::string(kHello)},
      {"If-None-Match star", get({{"If-None-Match", "*"}}), 304, not_modified, ""},
      {"If-None-Match star on POST", get({{"If-None-Match", "*"}}, "POST"), 412, {}, ""},
      {"If-None-Match an entity tag",
       get({{"If-None-Match", "\"abc\""}}),
       200,
       {},
       std::string(kHello)},
      {"empty If-None-Match counts as absent",
       get({{"If-None-Match", ""}}),
       200,
       {},
       std::string(kHello)},

      {"If-Match wins over If-Unmodified-Since",
       get({{"If-Match", "*"}, {"If-Unmodified-Since", before}}),
       200,
       {},
       std::string(kHello)},
      {"If-Match is checked before If-None-Match",
       get({{"If-Match", "\"abc\""}, {"If-None-Match", "*"}}),
       412,
       {},
       ""},
      {"If-Unmodified-Since is checked before If-Modified-Since",
       get({{"If-Unmodified-Since", before}, {"If-Modified-Since", now}}),
       412,
       {},
       ""},
      {"If-None-Match wins over If-Modified-Since",
       get({{"If-None-Match", "\"abc\""}, {"If-Modified-Since", now}}),
       200,
       {},
       std::string(kHello)},
      {"preconditions are checked before ranges",
       get({{"If-Modified-Since", now}, {"Range", "bytes=0-1"}}),
       304,
       {},
       ""},

      {"listing not modified",
       MakeRequest("GET", "/list/", {{"If-Modified-Since", now}}),
       304,
       {{"Last-Modified", now}},
       ""},
      {"listing modified",
       MakeRequest("GET", "/list/", {{"If-Modified-Since", before}}),
       200,
       {{"Last-Modified", now}, {"Content-Type", "text/html; charset=utf-8"}},
       std::nullopt},
  };
  for (Case& c : cases) Check(c, Get(h, c.req));
}

TEST_F(FileServerTest, RangeRequests) {
  Handler h = FileServer(root_);
  // Builds a request around one Range value. Defaults cover the common case, a GET of the ten
  // digits, and further headers such as If-Range go in through the second argument.
  auto range = [](std::string value, HeaderList more = {}, std::string method = "GET",
                  std::string path = "/digits.txt") {
    more.emplace_back("Range", std::move(value));
    return MakeRequest(std::move(method), std::move(path), std::move(more));
  };
  const std::string text = "text/plain; charset=utf-8";
  // A 416 names no range, just the current length after the star, from which a client can work out
  // a range that exists. Its body is an error text, so the type is that of the message.
  const std::vector<HeaderWant> unsatisfiable = {{"Content-Range", "bytes */10"},
                                                 {"Content-Type", text},
                                                 {"X-Content-Type-Options", "nosniff"}};
  // Positions are inclusive and are cut to the ten bytes present: "-3" becomes 7-9 and "5-100"
  // becomes 5-9. Ranges 0-6 and 3-9 ask for 7 + 7 = 14 bytes, more than the file holds, so the
  // whole file is sent with 200. If-Range needs the exact modification date: one second later
  // already gives the full file, although the same date in If-Modified-Since would count as not
  // modified.
  std::vector<Case> cases = {
      {"single",
       range("bytes=2-4"),
       206,
       {{"Content-Range", "bytes 2-4/10"},
        {"Content-Length", "3"},
        {"Content-Type", text},
        {"Accept-Ranges", "bytes"}},
       "234"},
      {"open-ended", range("bytes=7-"), 206, {{"Content-Range", "bytes 7-9/10"}}, "789"},
      {"suffix", range("bytes=-3"), 206, {{"Content-Range", "bytes 7-9/10"}}, "789"},
      {"suffix longer than the file",
       range("bytes=-50"),
       206,
       {{"Content-Range", "bytes 0-9/10"}},
       std::string(kDigits)},
      {"last position past the end",
       range("bytes=5-100"),
       206,
       {{"Content-Range", "bytes 5-9/10"}},
       "56789"},
      {"unsatisfiable ones dropped",
       range("bytes=20-30, 1-1"),
       206,
       {{"Content-Range", "bytes 1-1/10"}},
       "1"},
      {"HEAD of a range",
       range("bytes=0-1", {}, "HEAD"),
       206,
       {{"Content-Range", "bytes 0-1/10"}, {"Content-Length", "2"}},
       ""},
      {"POST range reads like GET", range("bytes=0-1", {}, "POST"), 206, {}, "01"},

      {"start past the end", range("bytes=10-"), 416, unsatisfiable,
       "416 Requested Range Not Satisfiable\n"},
      {"zero-length suffix", range("bytes=-0"), 416, unsatisfiable, std::nullopt},
      {"first after last", range("bytes=5-2"), 416, unsatisfiable, std::nullopt},
      {"not numbers", range("bytes=a-b"), 416, {{"Last-Modified", std::nullopt}}, std::nullopt},

      {"unknown unit is ignored",
       range("lines=1-2"),
       200,
       {{"Content-Length", "10"}},
       std::string(kDigits)},
      {"overlapping ranges give the whole file",
       range("bytes=0-6,3-9"),
       200,
       {},
       std::string(kDigits)},
      {"range of an empty file is ignored",
       range("bytes=0-5", {}, "GET", "/empty.txt"),
       200,
       {},
       ""},

      {"If-Range with the modification date",
       range("bytes=0-1", {{"If-Range", std::string(kFileDate)}}),
       206,
       {},
       "01"},
      {"If-Range with another date",
       range("bytes=0-1", {{"If-Range", "Tue, 14 Nov 2023 22:13:21 GMT"}}),
       200,
       {},
       std::string(kDigits)},
      {"If-Range with an entity tag",
       range("bytes=0-1", {{"If-Range", "\"v1\""}}),
       200,
       {},
       std::string(kDigits)},
      {"If-Range without Range",
       MakeRequest("GET", "/digits.txt", {{"If-Range", "\"v1\""}}),
       200,
       {},
       std::string(kDigits)},
  };
  for (Case& c : cases) Check(c, Get(h, c.req));
}

// One section of a multipart body. Header names are kept as they were sent, so lookups in the map
// are case-sensitive.
struct Part {
  std::map<std::string, std::string> headers;
  std::string data;
};

// Splits a multipart/byteranges body at `boundary`; fails the test on a framing fault.
std::vector<Part> ParseMultipart(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delimiter = "--" + boundary;
  const std::string closing = "\r\n--" + boundary + "--\r\n";
  EXPECT_TRUE(body.starts_with(delimiter + "\r\n"));
  EXPECT_TRUE(body.ends_with(closing));
  // The conditions are repeated because EXPECT does not stop the function, and ASSERT cannot be
  // used in one that returns a value. Going on with a body shorter than the closing line would
  // make the subtraction below wrap around.
  if (!body.starts_with(delimiter + "\r\n") || !body.ends_with(closing)) return parts;
  // With boundary B, the body is "--B", CRLF, headers, blank line, data, and so on up to CRLF
  // "--B--" CRLF. Cutting that tail and putting a CRLF in front leaves a plain run of separator,
  // headers and data, so the first part needs no special treatment.
  std::string rest = body.substr(0, body.size() - closing.size());
  rest = "\r\n" + rest;  // every part now starts with CRLF delimiter CRLF
  const std::string separator = "\r\n" + delimiter + "\r\n";
  size_t pos = 0;
  // At the top of each turn pos stands on a separator. The turn steps over it, takes the headers
  // and data, and leaves pos on the next separator or at the end of rest.
  while (pos < rest.size()) {
    EXPECT_EQ(rest.compare(pos, separator.size(), separator), 0);
    pos += separator.size();
    size_t head_end = rest.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) {
      ADD_FAILURE() << "part without a blank line";
      return parts;
    }
    Part part;
    // Ends before the blank line, so the last header line has no CRLF of its own. For that line
    // find returns npos, substr takes all that remains, and the view is then emptied, which ends
    // the loop.
    std::string_view head(rest.data() + pos, head_end - pos);
    while (!head.empty()) {
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      size_t colon = line.find(": ");
      part.headers[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 2));
      head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
    }
    size_t data_start = head_end + 4;
    // The data is searched for the next separator instead of being measured by its Content-Range,
    // so this depends on the boundary never occurring in the content. The last part has no
    // separator after it and runs to the end.
    size_t next = rest.find(separator, data_start);
    if (next == std::string::npos) next = rest.size();
    part.data = rest.substr(data_start, next - data_start);
    parts.push_back(std::move(part));
    pos = next;
  }
  return parts;
}

// Returns an empty string after recording a failure when the type is not multipart. The prefix is
// tested again before the cut because a shorter type would make substr throw.
std::string BoundaryOf(const ResponseRecorder& rec) {
  std::string_view type = rec.committed_headers().Get("Content-Type");
  constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
  EXPECT_TRUE(type.starts_with(kPrefix)) << type;
  return type.starts_with(kPrefix) ? std::string(type.substr(kPrefix.size())) : "";
}

// The ranges 8-9, 0-1 and 7-9 are out of order and two of them overlap, yet they ask for 2 + 2 + 3
// = 7 bytes, no more than the file's ten, so they are answered as parts in the order asked.
TEST_F(FileServerTest, SeveralRangesMakeAMultipartBody) {
  Handler h = FileServer(root_);
  ResponseRecorder rec =
      Get(h, MakeRequest("GET", "/digits.txt", {{"Range", "bytes=8-9, 0-1,-3"}}));
  ASSERT_EQ(rec.status(), 206);
  std::string boundary = BoundaryOf(rec);
  // The declared length covers the delimiters and part headers as well as the seven content bytes.
  // Content-Range belongs to the parts here and must not appear on the reply itself.
  EXPECT_EQ(rec.committed_headers().Get("Content-Length"), std::to_string(rec.body().size()));
  EXPECT_FALSE(rec.committed_headers().Has("Content-Range"));

  std::vector<Part> parts = ParseMultipart(rec.body(), boundary);
  struct Want {
    std::string range, data;
  } wants[] = {{"bytes 8-9/10", "89"}, {"bytes 0-1/10", "01"}, {"bytes 7-9/10", "789"}};
  // Has to stop the test on a mismatch, since the loop below indexes wants by the number of parts
  // found.
  ASSERT_EQ(parts.size(), std::size(wants));
  for (size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(i);
    // Subscripting a map creates a missing entry as an empty string, so an absent header fails the
    // comparison instead of throwing.
    EXPECT_EQ(parts[i].headers["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_EQ(parts[i].headers["Content-Range"], wants[i].range);
    EXPECT_EQ(parts[i].data, wants[i].data);
  }

  // HEAD announces the same length; a boundary is drawn afresh for each reply.
  ResponseRecorder head =
      Get(h, MakeRequest("HEAD", "/digits.txt", {{"Range", "bytes=8-9, 0-1,-3"}}));
  EXPECT_EQ(head.status(), 206);
  EXPECT_EQ(head.body(), "");
  // The two replies use different boundaries yet must agree on the length, which holds as long as
  // every boundary drawn has the same number of characters.
  EXPECT_EQ(head.committed_headers().Get("Content-Length"), std::to_string(rec.body().size()));
  EXPECT_NE(BoundaryOf(head), boundary);
}

// Each name is written twice under different rules: percent-encoded in the href and HTML-escaped
// in the visible text. So "100%?.txt" has %25 and %3F in its link but is shown unchanged, while
// "<a&b>.txt" changes in both places.
TEST_F(FileServerTest, ListingEscapesNamesForHtmlAndUrls) {
  Handler h = FileServer(root_);
  ResponseRecorder rec = Get(h, MakeRequest("GET", "/list/"));
  ASSERT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.committed_headers().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(rec.committed_headers().Get("Last-Modified"), kFileDate);
  EXPECT_EQ(rec.committed_headers().Get("Content-Length"), std::to_string(rec.body().size()));
  const std::string& page = rec.body();
  EXPECT_EQ(page.find("<a&b>"), std::string::npos) << "raw name in the page";
  const std::string links[] = {
      R"(<a href="100%25%3F.txt">100%?.txt</a>)",
      R"(<a href="%3Ca%26b%3E.txt">&lt;a&amp;b&gt;.txt</a>)",
      R"(<a href="a%3Ab%20%231.txt">a:b #1.txt</a>)",
      R"(<a href="child/">child/</a>)",
  };
  // Each link must lie beyond the one before. Byte order puts '1' before '<' and '<' before 'a',
  // and the directory child is sorted among the files instead of being grouped apart.
  size_t last = 0;
  for (const std::string& link : links) {  // in this order: sorted by name, byte by byte
    SCOPED_TRACE(link);
    size_t at = page.find(link);
    ASSERT_NE(at, std::string::npos) << page;
    EXPECT_GT(at, last);
    last = at;
  }

  ResponseRecorder head = Get(h, MakeRequest("HEAD", "/list/"));
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.body(), "");
  // The page has to be built for HEAD too, or at least measured, as its length is not known from
  // the directory itself.
  EXPECT_EQ(head.committed_headers().Get("Content-Length"), std::to_string(page.size()));
}

// SetUp puts no index.html directly under root_, so the slash path falls through to the listing.
TEST_F(FileServerTest, RootWithoutIndexIsListed) {
  ResponseRecorder rec = Get(FileServer(root_), MakeRequest("GET", "/"));
  ASSERT_EQ(rec.status(), 200);
  EXPECT_NE(rec.body().find(R"(<a href="hello.txt">hello.txt</a>)"), std::string::npos);
  EXPECT_NE(rec.body().find(R"(<a href="site/">site/</a>)"), std::string::npos);
  // The '<' that closes the link text ties the search to an entry name. The file beside the root
  // must not be listed.
  EXPECT_EQ(rec.body().find("secret.txt<"), std::string::npos);
}

// The handler is created once, before the file exists, so neither the earlier 404 nor the first
// content may be remembered. The second version is longer, 9 bytes against 2, so a remembered
// length would cut it short.
TEST_F(FileServerTest, ChangesOnDiskAreServedAtOnce) {
  Handler h = FileServer(root_);
  EXPECT_EQ(Get(h, MakeRequest("GET", "/new.txt")).status(), 404);
  WriteFile(root_ / "new.txt", "v1");
  EXPECT_EQ(Get(h, MakeRequest("GET", "/new.txt")).body(), "v1");
  WriteFile(root_ / "new.txt", "version 2");
  EXPECT_EQ(Get(h, MakeRequest("GET", "/new.txt")).body(), "version 2");
}

// Headers that described content set by earlier stages must not survive into an error reply.
TEST_F(FileServerTest, ErrorRepliesDropRepresentationHeaders) {
  Handler files = FileServer(root_);
  // Stands for middleware that sets headers before the file handler runs. It is a coroutine whose
  // captures live in the lambda object, so h and files must both outlive the call; here they last
  // until the end of the test.
  Handler h = [&files](ResponseWriter& w, Request& req) -> platform::Awaitable<void> {
    for (const char* name : {"Cache-Control", "Content-Encoding", "ETag", "Last-Modified"}) {
      w.Header().Set(name, "stale");
    }
    w.Header().Set("X-Kept", "yes");
    co_await files(w, req);
  };
  // One path for the 404 reply and one for the 500, since both kinds of error must drop the stale
  // headers. X-Kept shows that headers unrelated to the content are left alone.
  for (std::string path : {"/missing", "/sock"}) {
    SCOPED_TRACE(path);
    ResponseRecorder rec = Get(h, MakeRequest("GET", path));
    const Headers& got = rec.committed_headers();
    for (const char* name : {"Cache-Control", "Content-Encoding", "ETag", "Last-Modified"}) {
      EXPECT_FALSE(got.Has(name)) << name;
    }
    EXPECT_EQ(got.Get("X-Kept"), "yes");
    EXPECT_EQ(got.Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

// Records how much a handler writes between flushes, and checks the bytes against the pattern
// as they pass, without keeping them.
class StreamCheckingWriter final : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  // The first status wins and later calls change nothing, so a test sees the status the reply
  // really began with.
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  // Writing without a status implies 200. Bytes are compared by their offset in the whole reply,
  // counted across calls, so a chunk sent from the wrong position shows up as mismatches.
  void Write(std::string_view data) override {
    WriteHeader(200);
    for (char c : data) {
      if (c != PatternByte(received_)) ++mismatches_;
      ++received_;
    }
    // Counts the bytes written since the last flush. The largest value seen is how much a real
    // writer would have had to hold in memory at once.
    pending_ += data.size();
    if (pending_ > max_pending_) max_pending_ = pending_;
  }
  // Counts the attempt even when it fails. The hook runs after the chunk has been taken in and
  // before the handler resumes, which is where tests alter the file or act as a vanished client.
  // Without a hook the flush succeeds.
  platform::Awaitable<platform::Status> Flush() override {
    ++flushes_;
    pending_ = 0;
    if (on_flush_ && !on_flush_()) co_return platform::Fail("client gone");
    co_return platform::Status{};
  }
  bool HeaderWritten() const override { return status_ != 0; }

  std::function<bool()> on_flush_;  // false: the flush fails

  int status_ = 0;
  Headers headers_;
  uint64_t received_ = 0;
  uint64_t mismatches_ = 0;
  size_t pending_ = 0;
  size_t max_pending_ = 0;
  int flushes_ = 0;
};

TEST_F(FileServerTest, LargeFileIsStreamedInBoundedChunks) {
  constexpr uint64_t kSize = 5 * 1024 * 1024 + 123;
  WriteFile(root_ / "big.dat", Pattern(kSize));
  Handler h = FileServer(root_);
  Request req = MakeRequest("GET", "/big.dat");
  StreamCheckingWriter w;
  RunHandler(h, req, w);
  EXPECT_EQ(w.status_, 200);
  EXPECT_EQ(w.headers_.Get("Content-Length"), std::to_string(kSize));
  EXPECT_EQ(w.received_, kSize);
  EXPECT_EQ(w.mismatches_, 0u);
  EXPECT_LE(w.max_pending_, platform::http::kFileChunkBytes);
  // At most one chunk goes out per flush, so the full chunks set a lower bound. The division
  // rounds down because the short remainder may be left for the end of the reply without a flush
  // of its own.
  EXPECT_GE(static_cast<uint64_t>(w.flushes_), kSize / platform::http::kFileChunkBytes);
}

TEST_F(FileServerTest, StreamingStopsWhenTheClientIsGone) {
  WriteFile(root_ / "big.dat", Pattern(10 * platform::http::kFileChunkBytes));
  Request req = MakeRequest("GET", "/big.dat");
  StreamCheckingWriter w;
  w.on_flush_ = [] { return false; };
  RunHandler(FileServer(root_), req, w);
  // The first failed flush must end the work: exactly one of the ten chunks has been written, and
  // neither another write nor another flush follows.
  EXPECT_EQ(w.flushes_, 1);
  EXPECT_EQ(w.received_, platform::http::kFileChunkBytes);
}

// Content-Length is committed before the body; a file that shrinks meanwhile cannot keep that
// promise, so the reply is aborted (the connection closed) rather than ended short.
TEST_F(FileServerTest, FileShrinkingMidReplyAbortsIt) {
  const fs::path big = root_ / "big.dat";
  WriteFile(big, Pattern(4 * platform::http::kFileChunkBytes));
  Request req = MakeRequest("GET", "/big.dat");
  StreamCheckingWriter w;
  // The file is cut after the first chunk has been sent, which leaves 10 of the remaining bytes to
  // read before the end comes too early. Later flushes set the same size again and change nothing.
  w.on_flush_ = [&big] {
    fs::resize_file(big, platform::http::kFileChunkBytes + 10);
    return true;
  };
  EXPECT_THROW(RunHandler(FileServer(root_), req, w), platform::http::AbortHandler);
  // The status was already committed when the file shrank, so the failure can no longer be turned
  // into an error reply.
  EXPECT_EQ(w.status_, 200);
  EXPECT_LT(w.received_, 4 * platform::http::kFileChunkBytes);
}

TEST_F(FileServerTest, LargeRangesCrossChunkBoundaries) {
  constexpr uint64_t kSize = 3 * platform::http::kFileChunkBytes + 10;
  const std::string content = Pattern(kSize);
  WriteFile(root_ / "big.dat", content);
  Handler h = FileServer(root_);

  // The range starts 5 bytes before the first chunk boundary of the file and ends past the second
  // one. It covers kFileChunkBytes + 11 bytes, too many for a single chunk, so at least one flush
  // is needed on the way.
  const uint64_t start = platform::http::kFileChunkBytes - 5;
  const uint64_t last = 2 * platform::http::kFileChunkBytes + 5;
  ResponseRecorder one = Get(
      h, MakeRequest("GET", "/big.dat",
                     {{"Range", "bytes=" + std::to_string(start) + "-" + std::to_string(last)}}));
  ASSERT_EQ(one.status(), 206);
  EXPECT_EQ(one.body(), content.substr(start, last - start + 1));
  EXPECT_GE(one.flushes(), 1);

  // The parts take 100000 and 70000 bytes, and their sum must fit in the file or the whole content
  // would be sent instead. With three chunks plus 10 bytes, a kFileChunkBytes under 56664 would
  // break this test.
  ResponseRecorder many =
      Get(h, MakeRequest("GET", "/big.dat", {{"Range", "bytes=0-99999,-70000"}}));
  ASSERT_EQ(many.status(), 206);
  std::vector<Part> parts = ParseMultipart(many.body(), BoundaryOf(many));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].data, content.substr(0, 100000));
  EXPECT_EQ(parts[1].data, content.substr(kSize - 70000));
  EXPECT_EQ(many.committed_headers().Get("Content-Length"), std::to_string(many.body().size()));
}

TEST_F(FileServerTest, StripPrefixHandsOnTheRestOfBothPaths) {
  std::string seen_path, seen_raw;
  // Takes the place of the file handler and notes what it was given. Its 204 tells a forwarded
  // request from the 404 that StripPrefix answers itself.
  Handler record = [&](ResponseWriter& w, Request& req) -> platform::Awaitable<void> {
    seen_path = req.path;
    seen_raw = req.raw_path;
    w.WriteHeader(204);
    co_return;
  };
  // Both forms of the path must start with the prefix. In the last case %73 decodes to "s", so the
  // decoded path matches but the raw one does not, and the request is refused instead of being
  // passed on with two paths that disagree.
  Handler h = StripPrefix("/static", record);
  struct StripCase {
    std::string name, path, raw;
    int status;
    std::string want_path, want_raw;
  } cases[] = {
      {"plain", "/static/a.txt", "/static/a.txt", 204, "/a.txt", "/a.txt"},
      {"escaped form kept escaped", "/static/a/b", "/static/a%2Fb", 204, "/a/b", "/a%2Fb"},
      {"prefix alone", "/static/", "/static/", 204, "/", "/"},
      {"other path", "/other/a.txt", "/other/a.txt", 404, "", ""},
      {"prefix only in the decoded path", "/static/a", "/%73tatic/a", 404, "", ""},
  };
  for (const StripCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before each run, so an empty value in a 404 case proves that the inner handler was
    // not called.
    seen_path = seen_raw = "";
    ResponseRecorder rec = Get(h, MakeRequest("GET", c.path, {}, "", c.raw));
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(seen_path, c.want_path);
    EXPECT_EQ(seen_raw, c.want_raw);
    if (c.status == 404) {
      EXPECT_EQ(rec.body(), kNotFound);
      EXPECT_EQ(rec.committed_headers().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(rec.committed_headers().Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(FileServerTest, StaticRouteStaysInsideItsRoot) {
  // The /static/* route as the service mounts it, over this fixture.
  Handler h = StripPrefix("/static", FileServer(root_));
  // The prefix is removed before the dots are resolved. "/static/../hello.txt" becomes
  // "/../hello.txt", which cleans to "/hello.txt" inside the root and is served. With secret.txt
  // the same steps lead to a name that is missing there.
  std::vector<Case> cases = {
      {"file", MakeRequest("GET", "/static/hello.txt"), 200, {}, std::string(kHello)},
      {"root directory",
       MakeRequest("GET", "/static/"),
       200,
       {{"Content-Type", "text/html; charset=utf-8"}},
       std::nullopt},
      {"index.html",
       MakeRequest("GET", "/static/index.html"),
       301,
       {{"Location", "./"}},
       std::nullopt},
      {"dot-dot out of the prefix",
       MakeRequest("GET", "/static/../secret.txt"),
       404,
       {},
       std::string(kNotFound)},
      {"dot-dot back into the tree",
       MakeRequest("GET", "/static/../hello.txt"),
       200,
       {},
       std::string(kHello)},
  };
  for (Case& c : cases) Check(c, Get(h, c.req));
}

TEST_F(FileServerTest, ServeFileIgnoresTheRequestPath) {
  // The file is fixed when the handler is made, so neither a trailing slash nor index.html in the
  // URL causes a redirect. Ranges and preconditions still apply.
  Handler h = ServeFile(root_ / "digits.txt");
  std::vector<Case> cases = {
      {"any path",
       MakeRequest("GET", "/whatever/"),
       200,
       {{"Content-Type", "text/plain; charset=utf-8"}, {"Last-Modified", std::string(kFileDate)}},
       std::string(kDigits)},
      {"no index.html redirect", MakeRequest("GET", "/index.html"), 200, {}, std::string(kDigits)},
      {"ranges", MakeRequest("GET", "/x", {{"Range", "bytes=-2"}}), 206, {}, "89"},
      {"conditional", MakeRequest("GET", "/x", {{"If-None-Match", "*"}}), 304, {}, ""},
  };
  for (Case& c : cases) Check(c, Get(h, c.req));
  // A missing file is not an error when the handler is made; it shows as a 404 once a request
  // arrives.
  Check({"missing", MakeRequest("GET", "/"), 404, NotFoundHeaders(), std::string(kNotFound)},
        Get(ServeFile(root_ / "gone.txt"), MakeRequest("GET", "/")));
}

// Root reads every file, so the permission cases run in a child that gave up root first (or
// directly, for a run without root).
TEST_F(FileServerTest, UnreadableEntriesAreForbidden) {
  // The files are written first and locked afterwards, as the contents could not be created once
  // the permissions are gone. other.txt gives the guarded directory something that a listing would
  // reveal.
  WriteFile(root_ / "locked.txt", "no");
  WriteFile(root_ / "guarded" / "index.html", "hidden");
  WriteFile(root_ / "guarded" / "other.txt", "x");
  fs::create_directories(root_ / "closed");
  fs::permissions(root_ / "locked.txt", fs::perms::none);
  fs::permissions(root_ / "guarded" / "index.html", fs::perms::none);
  fs::permissions(root_ / "closed", fs::perms::none);

  // The readable file comes last and shows that the child can still serve the tree after giving up
  // root. The expected vectors at the end follow this order.
  const std::vector<std::string> paths = {"/locked.txt", "/guarded/", "/closed/", "/hello.txt"};
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so neither the test framework nor the fixture's cleanup runs a
  // second time. It cannot report assertions to the parent, so exit codes stand in: 2 when root
  // could not be dropped, 3 when a result could not be written.
  if (child == 0) {
    ::close(pipe_fds[0]);
    constexpr uid_t kNobody = 65534;
    // The group must be changed before the user, because a process that has given up root may no
    // longer change its group.
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(2);
    Handler h = FileServer(root_);
    for (const std::string& path : paths) {
      ResponseRecorder rec;
      Request req = MakeRequest("GET", path);
      RunHandler(h, req, rec);
      // One fixed-size record per path. Two ints are far below the size up to which pipe writes
      // are atomic, so the parent never sees half a record.
      int reply[2] = {rec.status(), static_cast<int>(rec.body().size())};
      if (::write(pipe_fds[1], reply, sizeof reply) != sizeof reply) ::_exit(3);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::vector<int> statuses, body_sizes;
  int reply[2];
  // Ends when the pipe reports end of file, which happens once no process holds the write end. The
  // parent therefore has to close its own copy first, or this loop would wait forever after the
  // child is gone.
  while (::read(pipe_fds[0], reply, sizeof reply) == sizeof reply) {
    statuses.push_back(reply[0]);
    body_sizes.push_back(reply[1]);
  }
  ::close(pipe_fds[0]);
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  // Checked before the results, so a child that stopped early is reported by its wait status and
  // not as a puzzling difference in the vectors.
  ASSERT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << wait_status;
  // An unreadable index.html is a refusal, never an excuse to show the listing it hides.
  EXPECT_EQ(statuses, (std::vector<int>{403, 403, 403, 200}));
  // Just the body sizes cross the pipe. A refusal is the 14-byte message, so content or a listing
  // leaking into a 403 would change the number.
  const int forbidden = static_cast<int>(std::string_view("403 Forbidden\n").size());
  EXPECT_EQ(body_sizes,
            (std::vector<int>{forbidden, forbidden, forbidden, static_cast<int>(kHello.size())}));
}

// The test page is served by its own route and under /static/, from the repository's web/static
// (tests run from the repository root).
TEST(TestPage, SameBytesOnBothRoutes) {
  const fs::path static_root = "web/static";
  // Stops with a clear failure when the tests run from another directory, where both routes would
  // otherwise answer 404.
  ASSERT_TRUE(fs::is_regular_file(static_root / "teste.html"));
  ResponseRecorder direct, via_static;
  Request direct_req = MakeRequest("GET", "/teste.html");
  RunHandler(ServeFile(static_root / "teste.html"), direct_req, direct);
  Request static_req = MakeRequest("GET", "/static/teste.html");
  RunHandler(StripPrefix("/static", FileServer(static_root)), static_req, via_static);
  ASSERT_EQ(direct.status(), 200);
  ASSERT_EQ(via_static.status(), 200);
  EXPECT_EQ(direct.committed_headers().Get("Content-Type"), "text/html; charset=utf-8");
  // Two empty bodies would also be equal, so the comparison below needs this to mean anything.
  EXPECT_FALSE(direct.body().empty());
  EXPECT_EQ(direct.body(), via_static.body());
}

// The /static/* route over the repository's own tree, where a way out would find real files.
TEST(StaticTree, DotDotNeverLeavesWebStatic) {
  // Proves that the file aimed at below exists relative to the working directory. Without it the
  // 404 replies could come merely from running in the wrong place.
  ASSERT_TRUE(fs::is_regular_file("cmd/server/main.cpp"));
  Handler h = StripPrefix("/static", FileServer("web/static"));
  // The dots are resolved against the served root, so "/static/../cmd" looks for web/static/cmd
  // and not for the real cmd directory. The two 200 cases show that the tree itself is being
  // served.
  struct StaticCase {
    std::string path;
    int status;
  } cases[] = {
      {"/static/", 200},
      {"/static/../cmd", 404},
      {"/static/../cmd/server/main.cpp", 404},
      {"/static/../../main/cmd/server/main.cpp", 404},
      {"/static/teste.html", 200},
  };
  for (const StaticCase& c : cases) {
    SCOPED_TRACE(c.path);
    ResponseRecorder rec;
    Request req = MakeRequest("GET", c.path);
    RunHandler(h, req, rec);
    EXPECT_EQ(rec.status(), c.status);
  }
}

}  // namespace
}  // namespace fileserver_test
