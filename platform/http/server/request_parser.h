// The connection's HTTP/1.x request parser: Beast's basic_parser with the fields stored in our
// own Request (Beast's field container refuses a single value above about 64 KiB), and body
// bytes copied straight into the reader's buffer. Internal to the server; includes Beast.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <span>
#include <string_view>

#include "platform/http/request.h"

namespace platform::http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // Fills `request`'s method, target, version and headers as the header is parsed.
  // REQUIRES: `request` outlives the parser; its headers are empty.
  explicit RequestParser(Request& request);

  // Where the next put() copies body bytes. body_bytes() counts the bytes copied since.
  void SetBodyTarget(std::span<char> out) {
    out_ = out;
    got_ = 0;
  }
  size_t body_bytes() const { return got_; }

  // What the header said, once it is parsed.
  bool expects_continue() const { return expects_continue_; }
  bool asks_close() const { return asks_close_; }
  bool asks_keep_alive() const { return asks_keep_alive_; }
  // The status to refuse the request with, when put() failed with `ec` on the header block
  // `head`: 505 for an HTTP version other than 1.0 and 1.1, 501 for a transfer coding other
  // than chunked, 400 otherwise.
  int RefusalStatus(const boost::beast::error_code& ec, std::string_view head) const;

  // The most a chunk-size line, its extensions and its CRLF may take.
  static constexpr size_t kMaxChunkLineBytes = 4096;
  // Whether the framing of a chunked body has grown past its bounds, when put() asked for more
  // input. Beast waits for whole lines before it hands anything on, so `pending` (the bytes put()
  // left unconsumed) is then a chunk-size line still without its end, or the trailer section of
  // the last chunk. The line may take kMaxChunkLineBytes, the trailer section
  // `max_trailer_bytes`; past either, reading on would only buffer more of what is not body.
  static bool FramingTooLarge(std::string_view pending, size_t max_trailer_bytes);

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view method_str,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(boost::optional<std::uint64_t> const&,
                         boost::beast::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                            boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  size_t CopyBody(boost::beast::string_view body);

  Request& request_;
  std::span<char> out_;
  size_t got_ = 0;
  int host_fields_ = 0;
  int transfer_encoding_fields_ = 0;
  bool unsupported_transfer_encoding_ = false;
  bool expects_continue_ = false;
  bool asks_close_ = false;
  bool asks_keep_alive_ = false;
  int refusal_status_ = 400;
};

}  // namespace platform::http
