#include "platform/http/middleware/encoder_pool.h"

#include <zlib.h>

namespace platform::http::middleware {
namespace {

constexpr int kWindowBits = 15;
constexpr int kGzipWrapper = 16;  // added to the window bits: gzip header and trailer
constexpr int kMemLevel = 8;
constexpr size_t kOutputChunk = 16 * 1024;
// Input is gathered up to this much before zlib sees it. A template writes its page in many
// small pieces (tens of bytes each), and every deflate call costs a fixed part of its own (the
// window fill and its zeroing, the state checks): the form page cost about 7 % more
// instructions fed piece by piece than whole. The bytes still go out as the reply is produced,
// a few kilobytes at a time.
constexpr size_t kInputChunk = 8 * 1024;

}  // namespace

std::string_view EncodingName(Encoding encoding) {
  return encoding == Encoding::kGzip ? "gzip" : "deflate";
}

struct Encoder::Stream {
  z_stream z{};
  std::array<char, kOutputChunk> out;
  std::array<char, kInputChunk> in;
  size_t in_used = 0;  // bytes of `in` not yet given to zlib
};

Encoder::Encoder(Encoding encoding, std::unique_ptr<Stream> stream)
    : encoding_(encoding), stream_(std::move(stream)) {}

Encoder::~Encoder() { deflateEnd(&stream_->z); }

std::unique_ptr<Encoder> Encoder::Make(Encoding encoding, int level) {
  auto stream = std::make_unique<Stream>();
  int bits = encoding == Encoding::kGzip ? kWindowBits + kGzipWrapper : -kWindowBits;
  if (deflateInit2(&stream->z, level, Z_DEFLATED, bits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    return nullptr;
  }
  return std::unique_ptr<Encoder>(new Encoder(encoding, std::move(stream)));
}

void Encoder::Run(std::string_view data, Flush flush, ResponseWriter& out) {
  Stream& s = *stream_;
  if (flush == Flush::kNone && data.size() <= s.in.size() - s.in_used) {
    data.copy(s.in.data() + s.in_used, data.size());
    s.in_used += data.size();
    return;
  }
  if (s.in_used > 0) {
    Deflate(std::string_view(s.in.data(), s.in_used), Flush::kNone, out);
    s.in_used = 0;
  }
  if (flush == Flush::kNone && data.size() < s.in.size()) {
    data.copy(s.in.data(), data.size());
    s.in_used = data.size();
    return;
  }
  Deflate(data, flush, out);
}

void Encoder::Deflate(std::string_view data, Flush flush, ResponseWriter& out) {
  z_stream& z = stream_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int mode = flush == Flush::kFinish ? Z_FINISH : flush == Flush::kSync ? Z_SYNC_FLUSH : Z_NO_FLUSH;
  // Output is drained until zlib leaves room in the buffer: then it has consumed all input
  // and, for a flush, emitted everything it owes.
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(stream_->out.data());
    z.avail_out = static_cast<uInt>(stream_->out.size());
    int rc = deflate(&z, mode);
    size_t produced = stream_->out.size() - z.avail_out;
    if (produced > 0) out.Write(std::string_view(stream_->out.data(), produced));
    if (rc == Z_STREAM_ERROR || rc == Z_STREAM_END) return;
    if (z.avail_out != 0) return;
  }
}

void Encoder::Reset() {
  stream_->in_used = 0;
  deflateReset(&stream_->z);
}

std::unique_ptr<Encoder> EncoderPool::Acquire(Encoding encoding) {
  std::unique_ptr<Encoder> encoder;
  {
    std::lock_guard lock(mu_);
    auto& idle = idle_[static_cast<size_t>(encoding)];
    if (!idle.empty()) {
      encoder = std::move(idle.back());
      idle.pop_back();
    }
  }
  if (encoder) {
    encoder->Reset();
    return encoder;
  }
  return Encoder::Make(encoding, level_);
}

void EncoderPool::Release(std::unique_ptr<Encoder> encoder) {
  if (!encoder) return;
  {
    std::lock_guard lock(mu_);
    auto& idle = idle_[static_cast<size_t>(encoder->encoding())];
    if (idle.size() < kMaxIdle) {
      idle.push_back(std::move(encoder));
      return;
    }
  }
  // Too many idle: freed here, outside the lock.
}

}  // namespace platform::http::middleware
