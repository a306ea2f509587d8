/*
 * Serves the survey form and its save for trying out, with a record made up for each request. Both
 * handlers first resolve the product, then build a Registro in memory and render it with the
 * language the query asks for. The save renders only the inner fragment, and only for an
 * HX-Request.
 */
#include "internal/nps/previa.h"

#include <chrono>
#include <map>
#include <string>

#include "internal/db/product_table.h"
#include "internal/nps/handlers.h"
#include "internal/nps/replies.h"
#include "internal/nps/write_json.h"

namespace nps {
namespace {

using platform::Awaitable;
using platform::http::Request;
using platform::http::ResponseWriter;

// The record a preview shows: never stored, so made here from what the page was sent.
Registro previaRegistro(const PatchInput& in) {
  // Finalizar sets two fields together: true gives "respondido" with an answer time, false gives
  // "pedido" with none.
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
  // An invalid name and one that is not served both give nullopt, so the caller's reply does not
  // tell them apart.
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
  FormPageHeaders(w);
  renderer_->Render(w, "form_page.html", data);
}

Awaitable<void> Previa::PatchResposta(ResponseWriter& w, Request& r) const {
  auto table = servedProduto(r);
  if (!table) {
    writeError(w, 400, replies::kErrorProdutoInvalido);
    co_return;
  }
  auto body = co_await ReadPatchBody(r);
  if (!body) {
    // The error is itself optional: when it holds no message, the handler ends without writing a
    // reply.
    if (body.error()) writeError(w, 400, *body.error());
    co_return;
  }
  const PatchInput& in = *body;
  // Tested after the body is read, so an invalid save gets its 400 with or without this header.
  if (r.headers.Get("HX-Request") != "true") {
    writeJSON(w, 200, std::map<std::string, bool>{{"ok", true}});
    co_return;
  }
  FormPageData data{table->produto(), std::string(kPreviaID), previaRegistro(in), true};
  data.Idioma = IdiomaPedido(r.raw_query);
  FormPageHeaders(w);
  renderer_->Render(w, "form_inner.html", data);
}

}  // namespace nps
