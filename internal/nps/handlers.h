// The three survey endpoints and the JSON reply convention.
//
//   POST  /api/nps/pedido             PostPedido     may the survey open now? records the request
//   GET   /nps/{produto}/{id}/form    GetForm        the form page for one request
//   PATCH /api/nps/{produto}/{id}     PatchResposta  a (partial) answer; the fragment for
//   HX-Request
//
// Every path writes exactly one reply. Database error texts never reach the client and nothing
// is logged: failures become the fixed replies of each endpoint, whose texts are in replies.h.
//
// Thread safety: one Handlers serves every request task at once. Its only mutable state is the
// lock that serialises grants per product, tenant and user (internally synchronised).
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "internal/db/product_table.h"
#include "internal/nps/metrics.h"
#include "internal/nps/produtos.h"
#include "internal/nps/queries.h"
#include "internal/nps/render.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/sync/keyed_lock.h"

namespace nps {

// What Handlers may be given beyond the store and the renderer; the defaults change nothing.
struct HandlersOptions {
  // A product that the list does not allow gets each endpoint's reply for an invalid product
  // name, before any statement. Empty: every product is served.
  ProdutoAllowList produtos;
  // Null: nothing is counted. Otherwise it must outlive the Handlers.
  const SurveyMetrics* metrics = nullptr;
};

class Handlers {
 public:
  Handlers(std::shared_ptr<const Store> store, std::shared_ptr<const TemplateRenderer> renderer,
           HandlersOptions options = {})
      : store_(std::move(store)),
        renderer_(std::move(renderer)),
        produtos_(std::move(options.produtos)),
        metrics_(options.metrics) {}

  // 400 {"error":"json_invalido"} | 400 {"error":<validation message>} |
  // 400 {"error":"produto_invalido"} | 200 {"pode_abrir":false,"motivo":"resposta_recente" |
  // "pedido_em_aberto" | "erro"} | 200 {"pode_abrir":true,"id":ID}.
  // Two simultaneous requests for the same product, tenant and user are never both granted,
  // whichever processes over the database they reach: a request that the two checks do not
  // refuse runs them again and the insert under a per-user lock of this process and then of the
  // database (Store::DecidePedido). A request whose context ends while it waits gets "erro".
  platform::Awaitable<void> PostPedido(platform::http::ResponseWriter& w,
                                       platform::http::Request& r) const;

  // 400 "produto invalido" | 500 "db" | 404 "nao encontrado" (plain texts) | 200 the page.
  platform::Awaitable<void> GetForm(platform::http::ResponseWriter& w,
                                    platform::http::Request& r) const;

  // 400 {"error":"produto_invalido"} | 500 {"error":"db"} | 400 {"error":"json_invalido"} |
  // 400 {"error":"nota invalida" | "justificativa muito longa" | "justificativa invalida" |
  // "nada_para_atualizar"} |
  // 500 {"error":"db"} | with HX-Request: true, 500 "db" (plain) or 200 the fragment |
  // 200 {"ok":true}.
  platform::Awaitable<void> PatchResposta(platform::http::ResponseWriter& w,
                                          platform::http::Request& r) const;

 private:
  // Why a request's product has no table to work on: a name that is not valid or not served, or
  // a failed table script. Each endpoint answers each in its own form.
  enum class TableFailure { kProdutoInvalido, kDb };
  // The refusals of PostPedido, each with its fixed reply and counter.
  enum class Refusal { kRespostaRecente, kPedidoEmAberto, kErro };

  // The first step of every survey endpoint: the table of `produto` (as received), when the
  // product may be served, made sure of under the request's context.
  platform::Awaitable<std::expected<db::ProductTable, TableFailure>> servedTable(
      platform::http::Request& r, std::string_view produto) const;
  // Writes the reply of `refusal` and counts it.
  void refusePedido(platform::http::ResponseWriter& w, Refusal refusal) const;

  std::shared_ptr<const Store> store_;
  std::shared_ptr<const TemplateRenderer> renderer_;
  const ProdutoAllowList produtos_;
  const SurveyMetrics* metrics_;
  mutable platform::sync::KeyedLock grants_;
};

std::shared_ptr<const Handlers> NewHandlers(std::shared_ptr<const Store> store,
                                            std::shared_ptr<const TemplateRenderer> renderer,
                                            HandlersOptions options = {});

}  // namespace nps
