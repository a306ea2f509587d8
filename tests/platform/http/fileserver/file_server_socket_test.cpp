// The file server behind the real HTTP server, for what only the wire shows: framing of HEAD and
// of streamed bodies, and connections that stay usable afterwards.
#include <gtest/gtest.h>

#include "platform/http/fileserver/file_server.h"
#include "tests/platform/http/fileserver/fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/test_server.h"

namespace fileserver_test {
namespace {

using platform::http::FileServer;
using platform::http::StripPrefix;
using test_support::BuildRequest;
using test_support::HttpConnection;
using test_support::HttpResponse;

class FileServerSocketTest : public ::testing::Test {
 protected:
  // An odd size, 6291463 bytes, so a body sent in chunks of any even size ends with a short chunk
  // instead of exactly on a boundary.
  static constexpr uint64_t kBigSize = 6 * 1024 * 1024 + 7;

  FileServerSocketTest() {
    WriteFile(dir_.path() / "hello.txt", "hello, world\n");
    big_ = Pattern(kBigSize);
    WriteFile(dir_.path() / "big.dat", big_);
    server_ =
        std::make_unique<test_support::TestServer>(StripPrefix("/static", FileServer(dir_.path())));
  }

  // Sends one request and reads its reply on a connection that is already open. The reader is told
  // about HEAD because such a reply declares a Content-Length with no bytes behind it, and waiting
  // for them would stall. A failed read is recorded and yields a default HttpResponse, so the
  // caller's own checks still run.
  HttpResponse Exchange(HttpConnection& conn, std::string_view method, std::string_view target,
                        const HeaderList& headers = {}, std::string_view body = {}) {
    EXPECT_TRUE(conn.Send(BuildRequest(method, target, headers, body)));
    std::optional<HttpResponse> reply = conn.Read(method == "HEAD");
    EXPECT_TRUE(reply.has_value()) << method << " " << target;
    return reply.value_or(HttpResponse{});
  }

  // Members are destroyed in reverse order, so the server goes first, while the directory it
  // serves still exists.
  TempDir dir_;
  std::string big_;
  std::unique_ptr<test_support::TestServer> server_;
};

TEST_F(FileServerSocketTest, HeadAnnouncesTheLengthAndSendsNoBody) {
  HttpConnection conn(server_->port());
  ASSERT_TRUE(conn.connected());
  for (std::string_view target : {"/static/big.dat", "/static/hello.txt", "/static/missing"}) {
    SCOPED_TRACE(std::string(target));
    // GET comes first because the size of its real body is the length expected from HEAD, for a
    // large file, a small one and a 404 reply alike.
    HttpResponse get = Exchange(conn, "GET", target);
    HttpResponse head = Exchange(conn, "HEAD", target);
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.Header("Content-Type"), get.Header("Content-Type"));
    EXPECT_EQ(head.body, "");
  }
  // Had HEAD sent a body, this reply would be read out of its bytes.
  EXPECT_EQ(Exchange(conn, "GET", "/static/hello.txt").body, "hello, world\n");
}

TEST_F(FileServerSocketTest, LargeFileArrivesWholeWithItsDeclaredLength) {
  HttpConnection conn(server_->port());
  HttpResponse reply = Exchange(conn, "GET", "/static/big.dat");
  ASSERT_EQ(reply.status, 200);
  EXPECT_FALSE(reply.chunked);
  EXPECT_EQ(reply.Header("Content-Length"), std::to_string(kBigSize));
  EXPECT_EQ(reply.Header("Accept-Ranges"), "bytes");
  ASSERT_EQ(reply.body.size(), kBigSize);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of six megabytes.
  EXPECT_TRUE(reply.body == big_);

  // A range deep in the file, and a POST with a body, on the same connection.
  HttpResponse part =
      Exchange(conn, "GET", "/static/big.dat", {{"Range", "bytes=5000000-5200000"}});
  ASSERT_EQ(part.status, 206);
  EXPECT_EQ(part.Header("Content-Range"), "bytes 5000000-5200000/" + std::to_string(kBigSize));
  // Both ends of a range are inclusive: 5200000 - 5000000 + 1 = 200001 bytes.
  EXPECT_TRUE(part.body == big_.substr(5000000, 200001));
  HttpResponse post = Exchange(conn, "POST", "/static/hello.txt", {}, "ignored=1");
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, "hello, world\n");
}

TEST_F(FileServerSocketTest, NotModifiedCarriesNoBody) {
  HttpConnection conn(server_->port());
  HttpResponse reply =
      Exchange(conn, "GET", "/static/hello.txt", {{"If-Modified-Since", std::string(kFileDate)}});
  EXPECT_EQ(reply.status, 304);
  EXPECT_EQ(reply.Header("Last-Modified"), kFileDate);
  EXPECT_EQ(reply.body, "");
  // Stray body bytes after the 304 would be taken for the start of this reply.
  EXPECT_EQ(Exchange(conn, "GET", "/static/hello.txt").status, 200);
}

}  // namespace
}  // namespace fileserver_test
