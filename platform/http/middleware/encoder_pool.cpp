#include "platform/http/middleware/encoder_pool.h"

#include <libdeflate.h>
#include <zlib.h>

#include <string>

namespace platform::http::middleware {
namespace {

constexpr int kWindowBits = 15;
constexpr int kGzipWrapper = 16;  // added to the window bits: gzip header and trailer
constexpr int kMemLevel = 8;
constexpr int kZlibDefaultLevel = 6;  // what zlib's -1 stands for
constexpr size_t kOutputChunk = 16 * 1024;
// Once a reply streams, input is gathered up to this much before zlib sees it. A template
// writes its page in many small pieces (tens of bytes each), and every deflate call costs a
// fixed part of its own (the window fill and its zeroing, the state checks): the form page cost
// about 7 % more instructions fed piece by piece than whole.
constexpr size_t kInputChunk = 8 * 1024;
// An idle encoder keeps at most this much of the buffer that held its last reply.
constexpr size_t kKeptHoldCapacity = 16 * 1024;

// The whole-buffer compressors of this thread, one per level, made on first use and freed
// when the thread ends. A compression is one call that never suspends, so a compressor per
// thread serves every reply of that thread; nullptr when one cannot be made.
libdeflate_compressor* ThreadCompressor(int level) {
  struct Compressors {
    std::array<libdeflate_compressor*, 10> by_level{};
    ~Compressors() {
      for (libdeflate_compressor* c : by_level) libdeflate_free_compressor(c);
    }
  };
  thread_local Compressors compressors;
  libdeflate_compressor*& c = compressors.by_level[static_cast<size_t>(level)];
  if (c == nullptr) c = libdeflate_alloc_compressor(level);
  return c;
}

}  // namespace

std::string_view EncodingName(Encoding encoding) {
  return encoding == Encoding::kGzip ? "gzip" : "deflate";
}

struct Encoder::Stream {
  z_stream z{};
  bool z_used = false;     // zlib has seen input since its last reset
  bool streaming = false;  // the reply goes through zlib (flushed, or larger than kWholeLimit)
  // Input not yet compressed: the whole reply so far until it streams, then the bytes gathered
  // for zlib's next call.
  std::string held;
  std::array<char, kOutputChunk> out;
};

Encoder::Encoder(Encoding encoding, int level, std::unique_ptr<Stream> stream)
    : encoding_(encoding), level_(level), stream_(std::move(stream)) {}

Encoder::~Encoder() { deflateEnd(&stream_->z); }

std::unique_ptr<Encoder> Encoder::Make(Encoding encoding, int level) {
  auto stream = std::make_unique<Stream>();
  int bits = encoding == Encoding::kGzip ? kWindowBits + kGzipWrapper : -kWindowBits;
  if (deflateInit2(&stream->z, level, Z_DEFLATED, bits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    return nullptr;
  }
  stream->held.reserve(kInputChunk);
  return std::unique_ptr<Encoder>(new Encoder(encoding, level, std::move(stream)));
}

void Encoder::Run(std::string_view data, Flush flush, ResponseWriter& out) {
  Stream& s = *stream_;
  if (!s.streaming) {
    if (s.held.size() + data.size() <= kWholeLimit) {
      s.held.append(data);
      data = {};
      if (flush == Flush::kNone) return;
      if (flush == Flush::kFinish && CompressWhole(out)) return;
    }
    // Flushed, too large to hold, or no whole-buffer compressor: a stream from here on, which
    // starts with what was held.
    s.streaming = true;
  }
  if (flush == Flush::kNone && s.held.size() + data.size() <= kInputChunk) {
    s.held.append(data);
    return;
  }
  if (!s.held.empty()) {
    Deflate(s.held, Flush::kNone, out);
    s.held.clear();
  }
  if (flush == Flush::kNone && data.size() < kInputChunk) {
    s.held.assign(data);
    return;
  }
  Deflate(data, flush, out);
}

bool Encoder::CompressWhole(ResponseWriter& out) {
  Stream& s = *stream_;
  libdeflate_compressor* c = ThreadCompressor(level_ < 0 ? kZlibDefaultLevel : level_);
  if (c == nullptr) return false;
  const bool gzip = encoding_ == Encoding::kGzip;
  size_t bound = gzip ? libdeflate_gzip_compress_bound(c, s.held.size())
                      : libdeflate_deflate_compress_bound(c, s.held.size());
  std::string large;
  char* dst = s.out.data();
  if (bound > s.out.size()) {
    large.resize(bound);
    dst = large.data();
  }
  size_t n = gzip ? libdeflate_gzip_compress(c, s.held.data(), s.held.size(), dst, bound)
                  : libdeflate_deflate_compress(c, s.held.data(), s.held.size(), dst, bound);
  if (n == 0) return false;  // not within the bound: cannot happen, but zlib can still do it
  out.Write(std::string_view(dst, n));
  s.held.clear();
  return true;
}

void Encoder::Deflate(std::string_view data, Flush flush, ResponseWriter& out) {
  z_stream& z = stream_->z;
  stream_->z_used = true;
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
  Stream& s = *stream_;
  s.streaming = false;
  s.held.clear();
  if (s.held.capacity() > kKeptHoldCapacity) {
    s.held.shrink_to_fit();
    s.held.reserve(kInputChunk);
  }
  // Resetting zlib clears its hash table (64 KiB): only a stream that was used pays for it.
  if (s.z_used) {
    deflateReset(&s.z);
    s.z_used = false;
  }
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
