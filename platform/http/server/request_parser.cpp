#include "platform/http/server/request_parser.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <limits>
#include <string_view>

#include "platform/text/ascii.h"

namespace platform::http {
namespace {

namespace bhttp = boost::beast::http;

}  // namespace

RequestParser::RequestParser(Request& request) : request_(request) {
  // The connection enforces the header limit itself (it sees the whole block first), and
  // bodies have no limit here: middleware limits what a handler reads.
  header_limit(std::numeric_limits<std::uint32_t>::max());
  body_limit(boost::none);
  eager(false);
}

void RequestParser::on_request_impl(bhttp::verb, boost::beast::string_view method_str,
                                    boost::beast::string_view target, int version,
                                    boost::beast::error_code&) {
  request_.method.assign(method_str.data(), method_str.size());
  request_.target.assign(target.data(), target.size());
  request_.version = version >= 11 ? 11 : 10;
}

void RequestParser::on_field_impl(bhttp::field name, boost::beast::string_view name_string,
                                  boost::beast::string_view value, boost::beast::error_code&) {
  std::string_view v(value.data(), value.size());
  switch (name) {
    case bhttp::field::host:
      ++host_fields_;
      break;
    case bhttp::field::transfer_encoding:
      // Only a lone "chunked" is understood; anything else would leave the body's end unknown.
      ++transfer_encoding_fields_;
      if (!EqualsIgnoreCase(text::TrimOws(v), "chunked")) unsupported_transfer_encoding_ = true;
      break;
    case bhttp::field::connection:
      for (std::string_view list = v, token; text::NextListElement(list, token);) {
        if (EqualsIgnoreCase(token, "close")) asks_close_ = true;
        if (EqualsIgnoreCase(token, "keep-alive")) asks_keep_alive_ = true;
      }
      break;
    case bhttp::field::expect:
      if (EqualsIgnoreCase(text::TrimOws(v), "100-continue")) expects_continue_ = true;
      break;
    default:
      break;
  }
  request_.headers.Add(std::string_view(name_string.data(), name_string.size()), v);
}

void RequestParser::on_header_impl(boost::beast::error_code& ec) {
  if (unsupported_transfer_encoding_ || transfer_encoding_fields_ > 1) {
    refusal_status_ = 501;
    ec = bhttp::error::bad_transfer_encoding;
    return;
  }
  // HTTP/1.1 requires exactly one Host field.
  if ((request_.version >= 11 && host_fields_ == 0) || host_fields_ > 1) {
    ec = bhttp::error::bad_value;
  }
}

int RequestParser::RefusalStatus(const boost::beast::error_code& ec, std::string_view head) const {
  if (ec == bhttp::error::bad_version) {
    // A well-formed version other than 1.0 and 1.1 is one this server does not speak.
    std::string_view line = head.substr(0, head.find("\r\n"));
    size_t spaces = static_cast<size_t>(std::count(line.begin(), line.end(), ' '));
    if (spaces == 2 && line.size() >= 8) {
      std::string_view v = line.substr(line.size() - 8);
      bool well_formed = v.starts_with("HTTP/") && v[5] >= '0' && v[5] <= '9' && v[6] == '.' &&
                         v[7] >= '0' && v[7] <= '9';
      if (well_formed && v != "HTTP/1.0" && v != "HTTP/1.1") return 505;
    }
  }
  return refusal_status_;
}

bool RequestParser::FramingTooLarge(std::string_view pending, size_t max_trailer_bytes) {
  // The CRLF that ends the previous chunk's data is parsed with the next chunk-size line.
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  size_t line_end = pending.substr(0, kMaxChunkLineBytes).find("\r\n");
  if (line_end == std::string_view::npos) return pending.size() >= kMaxChunkLineBytes;
  // A complete chunk-size line that Beast still waits behind is the last chunk's: what follows
  // is the trailer section.
  return pending.size() - (line_end + 2) > max_trailer_bytes;
}

size_t RequestParser::CopyBody(boost::beast::string_view body) {
  size_t n = std::min(body.size(), out_.size() - got_);
  if (n > 0) std::memcpy(out_.data() + got_, body.data(), n);
  got_ += n;
  return n;
}

size_t RequestParser::on_body_impl(boost::beast::string_view body, boost::beast::error_code&) {
  return CopyBody(body);
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                         boost::beast::error_code&) {
  return CopyBody(body);
}

}  // namespace platform::http
