// The JSON body reader and writer on the survey's own records. The figure that matters is the
// time per KiB of body (bytes_per_second) and allocs_per_read, which must stay at zero for bodies
// whose texts fit the strings' inline buffers: the reader allocates nothing of its own.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "internal/nps/records.h"
#include "platform/http/body.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace {

std::atomic<long> g_allocations{0};

}  // namespace

// Out of line, so that the compiler does not pair the inlined malloc with a sized delete.
[[gnu::noinline]] void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

// A typical open-request body: short texts, as a host product sends them.
const std::string kPedidoBody =
    R"({"produto_nome":"Loja","inquilino_codigo":"t-000123","inquilino_nome":"Inquilino Um",)"
    R"("usuario_codigo":"u-4567","usuario_nome":"Maria Silva","usuario_email":"m@ex.com",)"
    R"("usuario_telefone":"+55 11 5555","origem":"painel"})";

const std::string kPatchBody =
    R"({"nota":9,"justificativa":"Atendimento r\u00e1pido","finalizar":true})";

std::string LongJustificativaBody() {
  std::string text;
  while (text.size() < 60000)
    text += "Produto muito bom, entrega r\xC3\xA1pida e suporte atencioso. ";
  return R"({"nota":10,"justificativa":")" + text + R"("})";
}

template <class Record>
void ReadTextOf(benchmark::State& state, const std::string& body) {
  long allocations = 0;
  for (auto _ : state) {
    Record in;
    long before = g_allocations.load(std::memory_order_relaxed);
    auto st = platform::json::ReadText(body, in);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    if (!st) state.SkipWithError(st.error().message().c_str());
    benchmark::DoNotOptimize(in);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["allocs_per_read"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void BM_ReadText_Pedido(benchmark::State& state) {
  ReadTextOf<nps::PedidoInput>(state, kPedidoBody);
}
void BM_ReadText_Patch(benchmark::State& state) { ReadTextOf<nps::PatchInput>(state, kPatchBody); }
void BM_ReadText_LongJustificativa(benchmark::State& state) {
  ReadTextOf<nps::PatchInput>(state, LongJustificativaBody());
}

// Through a Body and the coroutine machinery, as the endpoint reads it: the loop runs inside one
// coroutine, so the figure is the read itself and not the start of an event loop.
void BM_ReadBody_Pedido(benchmark::State& state) {
  asio::io_context io;
  long allocations = 0;
  auto loop = [&]() -> platform::Awaitable<void> {
    for (auto _ : state) {
      platform::http::StringBody body(kPedidoBody);
      nps::PedidoInput in;
      long before = g_allocations.load(std::memory_order_relaxed);
      auto st = co_await platform::json::ReadBody(body, in);
      allocations += g_allocations.load(std::memory_order_relaxed) - before;
      if (!st) state.SkipWithError(st.error().message().c_str());
      benchmark::DoNotOptimize(in);
    }
  };
  asio::co_spawn(io, loop(), asio::detached);
  io.run();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPedidoBody.size()));
  state.counters["allocs_per_read"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void BM_Write_PedidoResponse(benchmark::State& state) {
  nps::PedidoResponse grant{true, "", "3f2b8c1e-6a4d-4f7e-9b0a-2c5d8e1f4a6b"};
  std::string out;
  for (auto _ : state) {
    out.clear();
    platform::json::AppendJson(out, grant);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_Write_ErrorBody(benchmark::State& state) {
  const std::map<std::string, std::string> body{{"error", "usuario_email invalido"}};
  std::string out;
  for (auto _ : state) {
    out.clear();
    platform::json::AppendJson(out, body);
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_ReadText_Pedido);
BENCHMARK(BM_ReadText_Patch);
BENCHMARK(BM_ReadText_LongJustificativa);
BENCHMARK(BM_ReadBody_Pedido);
BENCHMARK(BM_Write_PedidoResponse);
BENCHMARK(BM_Write_ErrorBody);

}  // namespace

BENCHMARK_MAIN();
