// The reply head the writer builds from the handler's header fields: the fields it decides
// itself (length, framing, connection, type, date), the ones it copies, and line breaks inside
// values, which must never start a header of their own.
#include "platform/http/server/reply_writer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <utility>
#include <vector>

namespace platform::http {
namespace {

// Collects what the writer sends.
class CollectingSink final : public ReplySink {
 public:
  // Joins the three parts in the order given, so `bytes` holds the reply as it would appear on the
  // wire. It reports success each time, so no test here covers a failed send.
  Awaitable<Status> Send(std::string_view prefix, std::string_view body,
                         std::string_view suffix) override {
    bytes.append(prefix).append(body).append(suffix);
    co_return Status{};
  }
  // The sink never asks for a close, so a false `keep_alive` in a case comes from the writer's own
  // decision.
  bool MustCloseAfterReply() override { return false; }
  std::string bytes;
};

struct Reply {
  std::vector<std::string> head_lines;  // without the status line
  std::string body;
  bool keep_alive = false;
};

// Runs one reply: `fields` set by the handler, then `body` written, then Finish.
Reply WriteReply(const std::vector<std::pair<std::string, std::string>>& fields,
                 std::string_view body, int writes = 1) {
  CollectingSink sink;
  ReplyWriter writer(sink);
  asio::io_context io;
  auto finished = asio::co_spawn(
      io,
      [&]() -> Awaitable<bool> {
        // Twice: the second reply on the same writer must not see anything of the first.
        for (int reply = 0; reply < 2; ++reply) {
          // Only the second reply's bytes are kept for parsing, so anything left over from the
          // first would show up as an extra header line or body text.
          sink.bytes.clear();
          writer.Start({.version = 11, .head = false, .keep_alive = true});
          for (const auto& [name, value] : fields) writer.Header().Add(name, value);
          for (int i = 0; i < writes; ++i) writer.Write(body);
          bool keep = co_await writer.Finish();
          if (reply == 1) co_return keep;
        }
        // Not reached, as the second pass returns from the loop; it gives the coroutine a value on
        // every path.
        co_return false;
      },
      asio::use_future);
  // Runs the coroutine on this thread until it is done. The get() below would wait forever if it
  // came first, as nothing else drives `io`.
  io.run();
  Reply reply;
  reply.keep_alive = finished.get();
  bool handler_date = false;
  // A date set by the handler has to be compared literally, so the replacement below must be off
  // for it, in whatever case the name was written.
  for (const auto& field : fields) handler_date |= EqualsIgnoreCase(field.first, "Date");
  std::string_view bytes = sink.bytes;
  size_t end = bytes.find("\r\n\r\n");
  EXPECT_NE(end, std::string_view::npos) << bytes;
  // Keeps the line break of the last header line (end + 2) but not the blank line, so each line
  // the loop cuts off ends in \r\n. The body starts after all four bytes, at end + 4.
  std::string_view head = bytes.substr(0, end + 2);
  reply.body = std::string(bytes.substr(end + 4));
  head.remove_prefix(head.find("\r\n") + 2);  // the status line
  while (!head.empty()) {
    size_t eol = head.find("\r\n");
    std::string line(head.substr(0, eol));
    // The writer's own Date changes every second; only its presence is checked.
    if (!handler_date && line.starts_with("Date: ")) line = "Date: <now>";
    reply.head_lines.push_back(std::move(line));
    head.remove_prefix(eol + 2);
  }
  return reply;
}

TEST(ReplyWriterHead, FieldsTheWriterDecidesAndFieldsItCopies) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    std::vector<std::string> head_lines;
    std::string sent_body;
    bool keep_alive;
  };
  // The expected lines are in sending order: the handler's copied fields first, then the writer's
  // Content-Type, Date, Content-Length and Connection, each only where it applies. A handler's
  // Connection or Content-Length is not copied in place but shows up again among the writer's own
  // lines. In the line-break case each \r and each \n becomes one space, so "\r\n\r\n" gives four,
  // and with the one after the colon "X-C:" is followed by five.
  const Case cases[] = {
      {"sniffed type and own date",
       {},
       "hi",
       {"Content-Type: text/plain; charset=utf-8", "Date: <now>", "Content-Length: 2"},
       "hi",
       true},
      {"copied in order",
       {{"X-B", "2"}, {"X-A", "1"}, {"X-B", "3"}},
       "",
       {"X-B: 2", "X-A: 1", "X-B: 3", "Date: <now>", "Content-Length: 0"},
       "",
       true},
      {"handler's date kept, no second one",
       {{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       "",
       {"Date: Sun, 06 Nov 1994 08:49:37 GMT", "Content-Length: 0"},
       "",
       true},
      {"names matched without regard to case",
       {{"content-type", "application/json"}, {"DATE", "x"}, {"connection", "Close"}},
       "{}",
       {"content-type: application/json", "DATE: x", "Content-Length: 2", "Connection: close"},
       "{}",
       false},
      {"same length, other name: copied",
       {{"Xate", "1"}, {"Content-Typo", "2"}, {"Connectio_", "3"}},
       "hi",
       {"Xate: 1", "Content-Typo: 2", "Connectio_: 3", "Content-Type: text/plain; charset=utf-8",
        "Date: <now>", "Content-Length: 2"},
       "hi",
       true},
      {"declared length cuts the body and closes",
       {{"Content-Length", "3"}},
       "abcdef",
       {"Content-Type: text/plain; charset=utf-8", "Date: <now>", "Content-Length: 3",
        "Connection: close"},
       "abc",
       false},
      {"handler's framing dropped",
       {{"Transfer-Encoding", "chunked"}, {"Content-Type", "text/plain"}},
       "abc",
       {"Content-Type: text/plain", "Date: <now>", "Content-Length: 3"},
       "abc",
       true},
      {"empty type: none sent, none sniffed",
       {{"Content-Type", ""}},
       "abc",
       {"Date: <now>", "Content-Length: 3"},
       "abc",
       true},
      {"invalid names dropped",
       {{"Bad Name", "1"}, {"", "2"}, {"Bad:Name", "3"}, {"Ok", "4"}},
       "",
       {"Ok: 4", "Date: <now>", "Content-Length: 0"},
       "",
       true},
      {"line breaks in values become spaces",
       {{"X-A", "a\r\nSet-Cookie: evil"}, {"X-B", "\nb\rc\n"}, {"X-C", "\r\n\r\n"}},
       "",
       {"X-A: a  Set-Cookie: evil", "X-B:  b c ", "X-C:     ", "Date: <now>", "Content-Length: 0"},
       "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = WriteReply(c.fields, c.body);
    EXPECT_EQ(reply.head_lines, c.head_lines);
    EXPECT_EQ(reply.body, c.sent_body);
    EXPECT_EQ(reply.keep_alive, c.keep_alive);
  }
}

TEST(ReplyWriterHead, LongValuesAndManyFieldsAreCopiedWhole) {
  std::string long_value(10000, 'v');
  // One line break in the middle of each value shows that replacing it neither shortens the value
  // nor cuts it off there.
  long_value[5000] = '\n';
  std::vector<std::pair<std::string, std::string>> fields;
  for (int i = 0; i < 100; ++i) fields.emplace_back("X-" + std::to_string(i), long_value);
  // Writes "x" three times, so the length sent must be the sum of the writes, 3, and not the size
  // of one.
  Reply reply = WriteReply(fields, "x", 3);
  // The 100 copied fields plus the writer's Content-Type, Date and Content-Length. It is an ASSERT
  // because the loop below indexes the first 100 lines.
  ASSERT_EQ(reply.head_lines.size(), 100u + 3u);
  std::string expected_value = long_value;
  expected_value[5000] = ' ';
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(reply.head_lines[static_cast<size_t>(i)],
              "X-" + std::to_string(i) + ": " + expected_value);
  }
  EXPECT_EQ(reply.head_lines.back(), "Content-Length: 3");
  EXPECT_EQ(reply.body, "xxx");
}

}  // namespace
}  // namespace platform::http
