// The JSON body reader on arbitrary bodies: it must never crash, keep every stored text valid
// UTF-8, reach the same outcome however the body is cut into reads, stop asking the body once it
// has failed, ended or the value is complete, and fail exactly when the value does not end
// within the 65536-byte body limit.
//
// An input starting with 0x7F is shifted behind 65472 bytes of white space, so that small inputs
// also reach the limit.
//
// fuzz-link: platform_json platform_text
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "internal/nps/records.h"
#include "platform/json/reader.h"
#include "platform/text/unicode.h"

namespace {

using platform::Awaitable;
using platform::Error;
using platform::Result;
using platform::Status;
using platform::json::ReadBody;
using platform::json::ReadTextPrefix;

constexpr size_t kLimit = 65536;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// Delivers `data` in reads of at most `chunk` bytes, failing with "body too large" past kLimit.
// Traps when asked again after it reported the end or an error.
class LimitedBody final : public platform::io::Reader {
 public:
  LimitedBody(std::string_view data, size_t chunk) : data_(data), chunk_(chunk) {}

  Awaitable<Result<size_t>> Read(std::span<char> buf) override {
    Check(!finished_);
    Check(!buf.empty());
    last_read_start_ = delivered_;
    size_t remaining = data_.size() - delivered_;
    if (remaining == 0) {
      finished_ = true;
      co_return 0;
    }
    if (delivered_ == kLimit) {
      finished_ = true;
      co_return platform::Fail("body too large");
    }
    size_t n = std::min({buf.size(), chunk_, remaining, kLimit - delivered_});
    std::copy_n(data_.data() + delivered_, n, buf.data());
    delivered_ += n;
    co_return n;
  }

  size_t last_read_start() const { return last_read_start_; }

 private:
  std::string_view data_;
  size_t chunk_;
  size_t delivered_ = 0;
  size_t last_read_start_ = 0;
  bool finished_ = false;
};

Status RunSync(Awaitable<Status> task) {
  static boost::asio::io_context io;
  io.restart();
  std::optional<Status> result;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, Status st) {
    Check(!e);
    result = std::move(st);
  });
  io.run();
  Check(result.has_value());
  return std::move(*result);
}

bool Valid(const std::string& s) { return platform::text::IsValidUtf8(s); }
bool Valid(const std::optional<std::string>& s) { return !s || Valid(*s); }

bool Same(const nps::PatchInput& a, const nps::PatchInput& b) {
  return a.Nota == b.Nota && a.Justificativa == b.Justificativa && a.Finalizar == b.Finalizar;
}

void CheckPedido(std::string_view body) {
  nps::PedidoInput in;
  if (!ReadTextPrefix(body, in)) return;
  Check(Valid(in.ProdutoNome) && Valid(in.InquilinoCodigo) && Valid(in.InquilinoNome) &&
        Valid(in.UsuarioCodigo) && Valid(in.UsuarioNome) && Valid(in.UsuarioTelefone) &&
        Valid(in.UsuarioEmail));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string shifted;
  if (!input.empty() && input.front() == '\x7F') {
    shifted.assign(kLimit - 64, ' ');
    shifted.append(input.substr(1));
    input = shifted;
  }

  if (shifted.empty()) CheckPedido(input);

  nps::PatchInput whole;
  Result<size_t> read = ReadTextPrefix(input, whole);
  if (read) Check(*read <= input.size() && Valid(whole.Justificativa));
  const bool fits = read && *read <= kLimit;

  // Reads of one byte, of an odd size picked by the input, and as large as the reader asks.
  // Longer bodies get longer reads, which keeps the runs quick.
  const size_t scale = input.size() > 8192 ? 509 : input.size() > 256 ? 7 : 1;
  const size_t odd_chunk = (size > 1 ? 1 + data[1] % 61 : 1) * scale;
  for (size_t chunk : {scale, odd_chunk, SIZE_MAX}) {
    LimitedBody body(input, chunk);
    nps::PatchInput got;
    Status st = RunSync(ReadBody(body, got));
    Check(st.has_value() == fits);
    if (!st) continue;
    Check(Same(got, whole));
    // The last read was needed: it began before the value's end.
    Check(body.last_read_start() < *read);
  }
  return 0;
}
