#include "platform/http/middleware/compress.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/http/middleware/encoder_pool.h"

namespace platform::http::middleware {
namespace {

struct Settings {
  explicit Settings(int level) : pool(level) {}
  EncoderPool pool;
  std::vector<std::string> types;
};

// Whether `text` contains `name` (lower case), ignoring ASCII case. Looking for the name in the
// whole value is the same as looking for it in each comma-separated piece: names hold no ",".
bool ContainsIgnoreCase(std::string_view text, std::string_view name) {
  if (name.size() > text.size()) return false;
  for (size_t i = 0; i + name.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < name.size()) {
      char c = text[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != name[j]) break;
      ++j;
    }
    if (j == name.size()) return true;
  }
  return false;
}

// The order of the tests sets the preference, not the client's order: "deflate, gzip" yields gzip.
std::optional<Encoding> ChooseEncoding(const Headers& request_headers) {
  std::string_view accepted = request_headers.Get("Accept-Encoding");
  if (ContainsIgnoreCase(accepted, "gzip")) return Encoding::kGzip;
  if (ContainsIgnoreCase(accepted, "deflate")) return Encoding::kDeflate;
  return std::nullopt;
}

bool Compressible(const Headers& reply_headers, const std::vector<std::string>& types) {
  std::string_view type = reply_headers.Get("Content-Type");
  // "text/html; charset=utf-8" is compared as "text/html"; without a semicolon, find returns npos
  // and the whole value is kept.
  type = type.substr(0, type.find(';'));
  if (type.empty()) return false;
  for (const std::string& t : types) {
    if (t == type) return true;
  }
  return false;
}

// A partial reply (206, or any reply with a Content-Range) is never compressed: its range counts
// the bytes of the uncompressed representation, so compressing it would hand a client that
// resumes a download, or a cache that joins pieces, bytes from two different representations.
bool Partial(int status, const Headers& reply_headers) {
  return status == 206 || reply_headers.Has("Content-Range");
}

// The compressed representation is another one than the handler's, so its entity tag must
// differ: the encoding's name goes inside the quotes ("abc" becomes "abc-gzip", W/"abc"
// W/"abc-gzip"), as it would for a precompressed file.
void MarkETag(Headers& reply_headers, Encoding encoding) {
  std::string tag(reply_headers.Get("ETag"));
  if (tag.size() < 2 || tag.back() != '"') return;
  tag.insert(tag.size() - 1, "-" + std::string(EncodingName(encoding)));
  reply_headers.Set("ETag", tag);
}

// Decides at commit time whether the reply is compressed, and if so runs its body through a
// leased encoder.
class CompressingWriter final : public ResponseWriter {
 public:
  CompressingWriter(ResponseWriter& inner, std::optional<Encoding> encoding, Settings& settings)
      : inner_(inner), encoding_(encoding), settings_(settings) {}
  // Covers a writer destroyed before Finish gave the encoder back; after Finish the pointer is
  // null, which Release ignores.
  ~CompressingWriter() override { settings_.pool.Release(std::move(encoder_)); }

  Headers& Header() override { return inner_.Header(); }

  void WriteHeader(int status) override {
    if (committed_) {
      inner_.WriteHeader(status);
      return;
    }
    committed_ = true;
    Headers& h = inner_.Header();
    if (encoding_ && !h.Has("Content-Encoding") && !Partial(status, h) &&
        Compressible(h, settings_.types)) {
      encoder_ = settings_.pool.Acquire(*encoding_);
      if (encoder_) {
        h.Set("Content-Encoding", EncodingName(*encoding_));
        h.Add("Vary", "Accept-Encoding");
        h.Del("Content-Length");
        MarkETag(h, *encoding_);
      }
    }
    inner_.WriteHeader(status);
  }

  void Write(std::string_view data) override {
    if (!committed_) WriteHeader(200);
    if (encoder_) {
      encoder_->Run(data, Encoder::Flush::kNone, inner_);
    } else {
      inner_.Write(data);
    }
  }

  Awaitable<Status> Flush() override {
    if (!committed_) WriteHeader(200);
    // The encoder's pending output has to reach the inner writer before that one is flushed, or
    // the latest data would stay behind.
    if (encoder_) encoder_->Run({}, Encoder::Flush::kSync, inner_);
    co_return co_await inner_.Flush();
  }

  bool HeaderWritten() const override { return committed_ || inner_.HeaderWritten(); }

  // Completes the compressed stream and gives the encoder back.
  void Finish() {
    if (!encoder_) return;
    // Emits input still gathered in the encoder along with the stream's end. The release then
    // empties encoder_, so a second call does nothing.
    encoder_->Run({}, Encoder::Flush::kFinish, inner_);
    settings_.pool.Release(std::move(encoder_));
  }

 private:
  ResponseWriter& inner_;
  const std::optional<Encoding> encoding_;
  Settings& settings_;
  bool committed_ = false;
  std::unique_ptr<Encoder> encoder_;  // set while the reply is compressed
};

Awaitable<void> Compressing(Settings& settings, const Handler& next, ResponseWriter& w,
                            Request& req) {
  CompressingWriter writer(w, ChooseEncoding(req.headers), settings);
  try {
    co_await next(writer, req);
  } catch (...) {
    // A compressed reply already begun is ended properly before the exception travels on to the
    // outer stages.
    writer.Finish();
    throw;
  }
  writer.Finish();
}

}  // namespace

Middleware Compress(int level, std::vector<std::string> types) {
  if (level < -1 || level > 9) {
    std::fprintf(stderr, "middleware: Compress level %d is not between -1 and 9\n", level);
    std::abort();
  }
  auto settings = std::make_shared<Settings>(level);
  if (types.empty()) {
    types.assign(kDefaultCompressibleTypes.begin(), kDefaultCompressibleTypes.end());
  }
  settings->types = std::move(types);
  // Every handler built from this middleware shares one Settings, and so one pool; types is filled
  // in before this and only read afterwards.
  return [settings](Handler next) -> Handler {
    return [settings, next = std::move(next)](ResponseWriter& w, Request& req) {
      return Compressing(*settings, next, w, req);
    };
  };
}

}  // namespace platform::http::middleware
