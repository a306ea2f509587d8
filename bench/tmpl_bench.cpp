// Template execution speed: a form-sized page (about sixty lines, a ten-item loop, a few
// conditionals, every kind of escaping context) executed into a string sink. The counter
// "allocs" is heap allocations per execution: with a reused sink the engine itself allocates
// nothing in steady state; the two that remain are the list that seq builds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/tmpl/set.h"

namespace {
// Measures how fast a parsed template page executes and how many heap allocations each execution
// costs. The replaced global operator new adds to g_allocs, so allocations made through it
// anywhere in the program are counted, not just the engine's. BM_FormPage registers the helper
// functions, parses kPage, executes it once as a check, then repeats it in the timed loop over the
// same data. The Fields specializations connect the names used in the template to the members of
// Reg and Page.
std::atomic<long> g_allocs{0};
}  // namespace

// Out of line, so that the compiler does not pair the inlined malloc with a sized delete.
[[gnu::noinline]] void* operator new(size_t n) {
  // Relaxed order is enough: the count is a plain tally that publishes no other data, and
  // atomicity alone keeps concurrent increments from being lost.
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for exhaustion here, while operator new must
  // give a non-null pointer even for size zero. Hence at least one byte is requested.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both forms must release with free, because the memory came from malloc in the operator new
// above.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace tmpl = platform::tmpl;

namespace {

// The values steer the page: status differs from "respondido", so the branch with the loop is
// rendered, and nota 7 marks one of the ten buttons.
struct Reg {
  std::string id = "3f2b6c9e-1d4a-4c8e-9a57-2b1e0c6f8d31";
  std::string status = "pedido";
  std::optional<int64_t> nota = 7;
  std::optional<std::string> justificativa = "Gosto do produto, mas <b>falta</b> \"algo\" & mais.";
  tmpl::TimePoint criado{std::chrono::seconds(1700000000)};
};

struct Page {
  std::string produto = "meu_produto";
  std::string id = "3f2b6c9e-1d4a-4c8e-9a57-2b1e0c6f8d31";
  Reg reg;
};

}  // namespace

// Declared like the service's own records (internal/nps/render.cpp).
template <>
struct tmpl::Fields<Reg> {
  // The strings are the names the template writes after a dot, so renaming one here means renaming
  // it in kPage. The specialization has to be declared before ValueOf first needs it.
  static constexpr auto kList = std::tuple{
      tmpl::Field{"ID", &Reg::id},
      tmpl::Field{"Status", &Reg::status},
      tmpl::Field{"Nota", &Reg::nota},
      tmpl::Field{"Justificativa", &Reg::justificativa},
      tmpl::Field{"PedidoCriadoEm", &Reg::criado},
  };
};
template <>
struct tmpl::Fields<Page> {
  static constexpr auto kList = std::tuple{
      tmpl::Field{"Produto", &Page::produto},
      tmpl::Field{"ID", &Page::id},
      tmpl::Field{"Reg", &Page::reg},
  };
};

namespace {

// The "page" delimiter is needed because the text itself contains a parenthesis followed by a
// quote, in the onclick attribute, which would end a plain raw string.
constexpr std::string_view kPage = R"page(<!doctype html>
<html lang="pt-BR">
<head>
  <meta charset="utf-8">
  <title>Pesquisa {{.Produto}}</title>
  <style>
    .escala button { width: 2.5em; }
    .escolhida { background: #0a6; color: white; }
  </style>
</head>
<body>
  <main id="nps" data-produto="{{.Produto}}" data-id="{{.ID}}">
    {{template "form_inner.html" .}}
  </main>
  <script>
    const produto = {{.Produto}};
    const id = {{.ID}};
    const endpoint = "/api/nps/{{.Produto}}/{{.ID}}";
    function enviar(corpo) {
      return fetch(endpoint, {
        method: "PATCH",
        headers: {"Content-Type": "application/json", "HX-Request": "true"},
        body: JSON.stringify(corpo),
      });
    }
  </script>
</body>
</html>
{{define "form_inner.html"}}
<form class="nps-form" action="/api/nps/{{.Produto}}/{{.ID}}" method="post">
  {{- if eq .Reg.Status "respondido"}}
  <p class="obrigado">Obrigado! Resposta registrada em {{.Reg.PedidoCriadoEm}}.</p>
  {{- else}}
  <p>De 1 a 10, quanto você recomendaria {{.Produto}}?</p>
  <div class="escala">
    {{- range $n := seq 1 10}}
    <button type="button" name="nota" value="{{$n}}"
      {{- if noteEq $.Reg.Nota $n}} class="escolhida" aria-pressed="true"{{end}}
      onclick="enviar({nota: {{$n}}})">{{$n}}</button>
    {{- end}}
  </div>
  <label for="just">Conte-nos o motivo</label>
  <textarea id="just" name="justificativa">
    {{- with .Reg.Justificativa}}{{.}}{{end -}}
  </textarea>
  {{- if .Reg.Nota}}
  <p class="nota-atual">Nota atual: {{.Reg.Nota}}</p>
  {{- end}}
  <a href="/nps/{{.Produto}}/{{.ID}}/form?ref={{.Reg.ID}}">recarregar</a>
  <button type="submit" style="margin-left: {{if .Reg.Nota}}1em{{else}}0{{end}}">Finalizar</button>
  {{- end}}
</form>
{{end}}
)page";

tmpl::FuncMap Funcs() {
  tmpl::FuncMap funcs;
  funcs["seq"] = {
      [](std::span<const tmpl::Value> a) -> platform::Result<tmpl::Value> {
        std::vector<tmpl::Value> out;
        // Both ends are included: 1 to 10 gives 10 - 1 + 1 = 10 elements. Reversed bounds such as
        // 5 to 3 give -1, clamped to 0 because the cast to size_t would turn it into a huge
        // request. Reserving once also keeps growth of the vector out of the allocation count.
        out.reserve(static_cast<size_t>(std::max<int64_t>(0, a[1].AsInt() - a[0].AsInt() + 1)));
        for (int64_t i = a[0].AsInt(); i <= a[1].AsInt(); ++i) out.emplace_back(i);
        return tmpl::Value(std::move(out));
      },
      2};
  funcs["noteEq"] = {[](std::span<const tmpl::Value> a) -> platform::Result<tmpl::Value> {
                       // A nil first argument equals no number, and the short circuit keeps AsInt
                       // from being called on it.
                       return tmpl::Value(!a[0].IsNil() && a[0].AsInt() == a[1].AsInt());
                     },
                     2};
  return funcs;
}

void BM_FormPage(benchmark::State& state) {
  auto set = tmpl::Set::New();
  // The functions are registered before the parse because kPage calls seq and noteEq.
  if (!set->Funcs(Funcs()) || !set->Parse("form_page.html", kPage)) {
    state.SkipWithError("parse failed");
    return;
  }
  Page page;
  // Built once outside the loop, so the conversion is neither timed nor counted.
  tmpl::Value data = tmpl::ValueOf(page);
  tmpl::StringSink sink;
  // An untimed first run reports a broken page before measuring starts and keeps first-use work
  // out of the figures.
  if (!set->Execute(sink, "form_page.html", data)) {
    state.SkipWithError("execute failed");
    return;
  }
  size_t bytes = 0;
  // Taken after the setup, so that only allocations from here on enter the difference.
  long allocs_before = g_allocs.load();
  for (auto _ : state) {
    sink.Clear();
    auto s = set->Execute(sink, "form_page.html", data);
    benchmark::DoNotOptimize(s);
    bytes += sink.str().size();
  }
  // kAvgIterations divides the difference by the number of iterations: 3000 allocations over 1500
  // iterations show as 2.
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(g_allocs.load() - allocs_before), benchmark::Counter::kAvgIterations);
  state.counters["exec/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FormPage);

}  // namespace

BENCHMARK_MAIN();
