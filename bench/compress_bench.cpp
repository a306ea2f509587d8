// The compression stage on the service's own text at level 5, against zlib streaming the same
// bytes as the stage did before replies were compressed whole. Run from the repository root
// (the inputs are read from web/). Counters: "out" is the compressed size in bytes, "in" the
// uncompressed one.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <sstream>

#include "platform/http/middleware/compress.h"
#include "tests/support/response_recorder.h"

namespace {

using platform::Awaitable;
using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;
using test_support::ResponseRecorder;
namespace mw = platform::http::middleware;

constexpr int kLevel = 5;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The form page as a browser receives it is form_page.html with form_inner.html inside;
// the two templates together are of its size and kind.
std::string Input(int which) {
  switch (which) {
    case 0:
      return ReadFile("web/templates/form_page.html") + ReadFile("web/templates/form_inner.html");
    case 1:
      return ReadFile("web/static/nps/form.js");
    default:
      return ReadFile("web/static/nps/form.css");
  }
}
const char* kNames[] = {"form page", "form.js", "form.css"};

// The template engine writes a page in pieces of tens of bytes; a file comes in one piece.
size_t PieceSize(int which) { return which == 0 ? 40 : 64 * 1024; }

void BM_Stage(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const int encoding = static_cast<int>(state.range(1));  // gzip, deflate, none
  const bool gzip = encoding == 0;
  const std::string text = Input(which);
  const size_t piece = PieceSize(which);
  Handler handler = mw::Compress(kLevel)([&](ResponseWriter& w, Request&) -> Awaitable<void> {
    w.Header().Set("Content-Type", "text/html");
    for (size_t at = 0; at < text.size(); at += piece) {
      w.Write(std::string_view(text).substr(at, piece));
    }
    co_return;
  });
  Request base;
  if (encoding < 2) base.headers.Add("Accept-Encoding", gzip ? "gzip" : "deflate");
  size_t out = 0;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> Awaitable<void> {
        for (auto _ : state) {
          Request req = base;
          ResponseRecorder w;
          co_await handler(w, req);
          out = w.body().size();
        }
      },
      asio::detached);
  io.run();
  state.SetLabel(std::string(kNames[which]) + (encoding == 0 ? ", gzip"
                                               : encoding == 1
                                                   ? ", deflate"
                                                   : ", not compressed (the harness alone)"));
  state.counters["in"] = static_cast<double>(text.size());
  state.counters["out"] = static_cast<double>(out);
}
BENCHMARK(BM_Stage)->ArgsProduct({{0, 1, 2}, {0, 1, 2}});

// zlib at the same level, window and memory level, fed in 8 KiB gathers and reset for every
// reply: the stage's work before whole replies went to the single-call compressor.
void BM_ZlibStream(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const bool gzip = state.range(1) == 0;
  const std::string text = Input(which);
  z_stream z{};
  deflateInit2(&z, kLevel, Z_DEFLATED, gzip ? 15 + 16 : -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  size_t produced = 0;
  for (auto _ : state) {
    deflateReset(&z);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    for (size_t at = 0; at < text.size(); at += 8192) {
      size_t n = std::min<size_t>(8192, text.size() - at);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + at));
      z.avail_in = static_cast<uInt>(n);
      deflate(&z, Z_NO_FLUSH);
    }
    deflate(&z, Z_FINISH);
    produced = out.size() - z.avail_out;
    benchmark::DoNotOptimize(out.data());
  }
  deflateEnd(&z);
  state.SetLabel(std::string(kNames[which]) + (gzip ? ", gzip" : ", deflate"));
  state.counters["in"] = static_cast<double>(text.size());
  state.counters["out"] = static_cast<double>(produced);
}
BENCHMARK(BM_ZlibStream)->ArgsProduct({{0, 1, 2}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
