#include "internal/nps/previa.h"

#include <chrono>
#include <map>
#include <string>

#include "internal/db/schema.h"
#include "internal/nps/validate.h"
#include "internal/nps/write_json.h"
#include "platform/json/reader.h"

namespace nps {
namespace {

using platform::Awaitable;
using platform::http::Request;
using platform::http::ResponseWriter;

constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";

void writeError(ResponseWriter& w, std::string_view code) {
  writeJSON(w, 400, std::map<std::string, std::string>{{"error", std::string(code)}});
}

// The record a preview shows: never stored, so made here from what the page was sent.
Registro previaRegistro(const PatchInput& in) {
  return Registro{
      .ID = std::string(kPreviaID),
      .Status = in.Finalizar ? "respondido" : "pedido",
      .Nota = in.Nota,
      .Justificativa = in.Justificativa,
      .PedidoCriadoEm = std::chrono::system_clock::now(),
      .RespondidoEm = in.Finalizar ? std::optional(std::chrono::system_clock::now()) : std::nullopt,
  };
}

}  // namespace

Awaitable<void> Previa::GetForm(ResponseWriter& w, Request& r) const {
  auto produto = db::NormalizeProduto(r.PathValue("produto"));
  if (!produto || !produtos_.Allows(*produto)) {
    w.WriteHeader(400);
    w.Write("produto invalido");
    co_return;
  }
  FormPageData data{std::move(*produto), std::string(kPreviaID), previaRegistro(PatchInput{}),
                    true};
  w.Header().Set("Content-Type", kHtmlContentType);
  renderer_->Render(w, "form_page.html", data);
}

Awaitable<void> Previa::PatchResposta(ResponseWriter& w, Request& r) const {
  auto produto = db::NormalizeProduto(r.PathValue("produto"));
  if (!produto || !produtos_.Allows(*produto)) {
    writeError(w, "produto_invalido");
    co_return;
  }
  PatchInput in;
  if (auto read = co_await platform::json::ReadBody(*r.body, in); !read) {
    writeError(w, "json_invalido");
    co_return;
  }
  if (auto valid = ValidatePatchInput(in); !valid) {
    writeError(w, valid.error().message());
    co_return;
  }
  if (!in.Nota && !in.Justificativa && !in.Finalizar) {
    writeError(w, "nada_para_atualizar");
    co_return;
  }
  if (r.headers.Get("HX-Request") != "true") {
    writeJSON(w, 200, std::map<std::string, bool>{{"ok", true}});
    co_return;
  }
  FormPageData data{std::move(*produto), std::string(kPreviaID), previaRegistro(in), true};
  w.Header().Set("Content-Type", kHtmlContentType);
  renderer_->Render(w, "form_inner.html", data);
}

}  // namespace nps
