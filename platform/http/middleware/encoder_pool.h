// Encoders for the compression stage, and the pool that keeps them for reuse. Internal to the
// compression stage.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/http/response_writer.h"

namespace platform::http::middleware {

enum class Encoding { kGzip, kDeflate };
inline constexpr size_t kEncodingCount = 2;

// "gzip" or "deflate", as the Content-Encoding header names them.
std::string_view EncodingName(Encoding encoding);

// One reply's compressed body, gzip-wrapped (RFC 1952) or raw deflate (RFC 1951).
//
// A reply is held until it ends, is flushed, or grows past kWholeLimit. One that ends first is
// compressed in a single call (libdeflate, several times faster than zlib at the same level);
// the others become a zlib deflate stream from that moment on, so a streamed reply still goes
// out as it is produced. Both give a valid stream at the same level; the bytes may differ.
//
// Thread safety: none; an encoder belongs to one reply while it is leased.
class Encoder {
 public:
  enum class Flush { kNone, kSync, kFinish };

  // Replies up to this size that are never flushed are compressed whole.
  static constexpr size_t kWholeLimit = 64 * 1024;

  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder();

  // A fresh encoder at zlib `level` (-1 to 9), or nullptr when zlib cannot make its stream
  // (out of memory).
  static std::unique_ptr<Encoder> Make(Encoding encoding, int level);

  Encoding encoding() const { return encoding_; }

  // Compresses `data` and writes the output produced so far to `out`. Input may be held and
  // produce nothing yet. kSync also pushes out everything pending on a byte boundary; kFinish
  // ends the stream (header, data, trailer).
  void Run(std::string_view data, Flush flush, ResponseWriter& out);

  // Makes the encoder ready for a new reply, keeping its memory.
  void Reset();

 private:
  struct Stream;
  Encoder(Encoding encoding, int level, std::unique_ptr<Stream> stream);
  // Compresses the held reply in one call and writes it; false when no whole-buffer compressor
  // could be had (the reply is then streamed).
  bool CompressWhole(ResponseWriter& out);
  // Hands `data` to zlib with `flush` and writes what it produces.
  void Deflate(std::string_view data, Flush flush, ResponseWriter& out);

  Encoding encoding_;
  int level_;
  std::unique_ptr<Stream> stream_;
};

// A free list of encoders per encoding, for one compression level.
// Thread safety: Acquire and Release may be called from any thread (one mutex, never held
// across compression work).
class EncoderPool {
 public:
  // At most this many idle encoders are kept per encoding; beyond it, returned ones are freed,
  // so a burst of concurrent replies does not pin its memory for good.
  static constexpr size_t kMaxIdle = 64;

  explicit EncoderPool(int level) : level_(level) {}

  // A ready encoder (a reset idle one, else a new one), or nullptr when none can be made.
  std::unique_ptr<Encoder> Acquire(Encoding encoding);
  void Release(std::unique_ptr<Encoder> encoder);

 private:
  const int level_;
  std::mutex mu_;
  std::array<std::vector<std::unique_ptr<Encoder>>, kEncodingCount> idle_;  // guarded by mu_
};

}  // namespace platform::http::middleware
