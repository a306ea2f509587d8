#include "internal/nps/previa.h"

#include <chrono>
#include <map>
#include <string>

#include "internal/db/product_table.h"
#include "internal/nps/replies.h"
#include "internal/nps/validate.h"
#include "internal/nps/write_json.h"
#include "platform/json/reader.h"

namespace nps {
namespace {

using platform::Awaitable;
using platform::http::Request;
using platform::http::ResponseWriter;

constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";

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

// The product named in the path, when it is valid and served; checked without any statement.
std::optional<db::ProductTable> Previa::servedProduto(const Request& r) const {
  auto table = db::ProductTable::FromProduto(r.PathValue("produto"));
  if (!table || !produtos_.Allows(*table)) return std::nullopt;
  return std::move(*table);
}

Awaitable<void> Previa::GetForm(ResponseWriter& w, Request& r) const {
  auto table = servedProduto(r);
  if (!table) {
    w.WriteHeader(400);
    w.Write(replies::kPlainProdutoInvalido);
    co_return;
  }
  FormPageData data{table->produto(), std::string(kPreviaID), previaRegistro(PatchInput{}), true};
  data.Idioma = IdiomaPedido(r.raw_query);
  w.Header().Set("Content-Type", kHtmlContentType);
  renderer_->Render(w, "form_page.html", data);
}

Awaitable<void> Previa::PatchResposta(ResponseWriter& w, Request& r) const {
  auto table = servedProduto(r);
  if (!table) {
    writeError(w, 400, replies::kErrorProdutoInvalido);
    co_return;
  }
  PatchInput in;
  if (auto read = co_await platform::json::ReadBody(*r.body, in); !read) {
    writeError(w, 400, replies::kErrorJSONInvalido);
    co_return;
  }
  if (auto valid = ValidatePatchInput(in); !valid) {
    writeError(w, 400, valid.error().message());
    co_return;
  }
  if (!in.Nota && !in.Justificativa && !in.Finalizar) {
    writeError(w, 400, replies::kErrorNadaParaAtualizar);
    co_return;
  }
  if (r.headers.Get("HX-Request") != "true") {
    writeJSON(w, 200, std::map<std::string, bool>{{"ok", true}});
    co_return;
  }
  FormPageData data{table->produto(), std::string(kPreviaID), previaRegistro(in), true};
  data.Idioma = IdiomaPedido(r.raw_query);
  w.Header().Set("Content-Type", kHtmlContentType);
  renderer_->Render(w, "form_inner.html", data);
}

}  // namespace nps
