// The three survey endpoints and the JSON reply convention.
//
//   POST  /api/nps/pedido             PostPedido     may the survey open now? records the request
//   GET   /nps/{produto}/{id}/form    GetForm        the form page for one request
//   PATCH /api/nps/{produto}/{id}     PatchResposta  a (partial) answer; the fragment for
//   HX-Request
//
// Every path writes exactly one reply, except when the client has gone (the request's context
// was cancelled) before it: then the handler throws platform::http::AbortHandler, so that the
// server closes the connection and the request is recorded with status 0, never as the bad
// input or failed grant its ended context would otherwise read as. Database error texts never
// reach the client and nothing is logged: failures become the fixed replies of each endpoint,
// whose texts are in replies.h.
//
// Thread safety: one Handlers serves every request task at once. Its only mutable state is the
// lock that serialises grants per product, tenant and user, and the table caps (both internally
// synchronised).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/db/product_table.h"
#include "internal/nps/metrics.h"
#include "internal/nps/produtos.h"
#include "internal/nps/queries.h"
#include "internal/nps/render.h"
#include "internal/nps/table_caps.h"
#include "internal/nps/verificacao.h"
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
  // The products whose open requests must carry the user's hash; by default none.
  Verificacao verificacao;
  // Bounds on the tables that requests for new products create; null: none. Every endpoint asks
  // it before the table step, and a refusal gets the endpoint's reply for an invalid product.
  std::shared_ptr<TableCaps> caps;
  // The key of the stored address hash (ipHash); empty: the plain SHA-256.
  std::string ip_chave;
};

class Handlers {
 public:
  Handlers(std::shared_ptr<const Store> store, std::shared_ptr<const TemplateRenderer> renderer,
           HandlersOptions options = {})
      : store_(std::move(store)),
        renderer_(std::move(renderer)),
        produtos_(std::move(options.produtos)),
        metrics_(options.metrics),
        verificacao_(std::move(options.verificacao)),
        caps_(std::move(options.caps)),
        ip_chave_(std::move(options.ip_chave)) {}

  // 400 {"error":"json_invalido"} | 400 {"error":<validation message>} |
  // 400 {"error":"produto_invalido"} | 403 {"error":"usuario_hash invalido"} (a product that
  // verifies its users, before any statement) | 400 {"error":"produto_invalido"} (a new table
  // refused by the caps, or the table step failed) |
  // 200 {"pode_abrir":false,"motivo":"resposta_recente" | "pedido_em_aberto" | "erro"} |
  // 200 {"pode_abrir":true,"id":ID}.
  // The stored User-Agent is its first kMaxStoredUserAgentBytes, repaired to valid UTF-8.
  // Two simultaneous requests for the same product, tenant and user are never both granted,
  // whichever processes over the database they reach: a request that the two checks do not
  // refuse runs them again and the insert under a per-user lock of this process and then of the
  // database (Store::DecidePedido). A request whose context ends while it waits gets "erro".
  platform::Awaitable<void> PostPedido(platform::http::ResponseWriter& w,
                                       platform::http::Request& r) const;

  // 400 "produto invalido" (also a new table refused by the caps) | 500 "db" |
  // 404 "nao encontrado" (plain texts) | 200 the page, with FormPageHeaders.
  platform::Awaitable<void> GetForm(platform::http::ResponseWriter& w,
                                    platform::http::Request& r) const;

  // 400 {"error":"produto_invalido"} (also a new table refused by the caps) | 500 {"error":"db"} |
  // 400 {"error":"json_invalido"} |
  // 400 {"error":"nota invalida" | "justificativa muito longa" | "justificativa invalida" |
  // "nada_para_atualizar"} |
  // 500 {"error":"db"} | with HX-Request: true, 500 "db" (plain) or 200 the fragment with
  // FormPageHeaders | 200 {"ok":true}.
  platform::Awaitable<void> PatchResposta(platform::http::ResponseWriter& w,
                                          platform::http::Request& r) const;

 private:
  // Why a request's product has no table to work on: a name that is not valid or not served, a
  // new table the caps refuse (answered like an invalid name), or a failed table step. Each
  // endpoint answers each in its own form.
  enum class TableFailure { kProdutoInvalido, kDb };
  // The refusals of PostPedido, each with its fixed reply and counter.
  enum class Refusal { kRespostaRecente, kPedidoEmAberto, kErro };

  // The first step of every survey endpoint: the table of `produto` (as received), when the
  // product may be served (allowedTable), made sure of under the request's context
  // (prepareTable).
  platform::Awaitable<std::expected<db::ProductTable, TableFailure>> servedTable(
      platform::http::Request& r, std::string_view produto) const;
  // The table of `produto` when its name is valid and the list allows it; no statement.
  std::optional<db::ProductTable> allowedTable(std::string_view produto) const;
  // The caps' verdict for a table this process has not served yet (a census of the database),
  // then the table script.
  platform::Awaitable<std::expected<void, TableFailure>> prepareTable(
      const platform::context::Context::Ptr& ctx, const db::ProductTable& table) const;
  // Writes the reply of `refusal` and counts it (neither when the client is gone).
  void refusePedido(platform::http::ResponseWriter& w, const platform::http::Request& r,
                    Refusal refusal) const;

  std::shared_ptr<const Store> store_;
  std::shared_ptr<const TemplateRenderer> renderer_;
  const ProdutoAllowList produtos_;
  const SurveyMetrics* metrics_;
  const Verificacao verificacao_;
  const std::shared_ptr<TableCaps> caps_;
  const std::string ip_chave_;
  mutable platform::sync::KeyedLock grants_;
};

// The most of a User-Agent an open request stores: a client can send a megabyte of it.
inline constexpr size_t kMaxStoredUserAgentBytes = 512;

// The form page's content security policy: the same text as the page's meta tag.
inline constexpr std::string_view kFormContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; base-uri "
    "'none'; form-action 'none'";

// The headers of the form page and its fragment, the content type included: the policy (as a
// header too, for clients that read only one), no content sniffing, no referrer (the address
// holds the request's id) and no caching (the page holds one user's answer). Nothing restricts
// framing: any host page may embed the form.
void FormPageHeaders(platform::http::ResponseWriter& w);

// The body step of both answer routes (the survey's and the preview's): reads the body as a
// PatchInput, checks it, and refuses a body that asks for nothing. On failure, the text of the
// 400 reply to write ("json_invalido", a validation message, "nada_para_atualizar"), or nullopt
// when nothing is to be written because the request's deadline cut the read (the deadline stage
// answers it). Throws platform::http::AbortHandler when the client left, so a read it cut short
// is never answered, nor counted, as bad input.
platform::Awaitable<std::expected<PatchInput, std::optional<std::string>>> ReadPatchBody(
    platform::http::Request& r);

std::shared_ptr<const Handlers> NewHandlers(std::shared_ptr<const Store> store,
                                            std::shared_ptr<const TemplateRenderer> renderer,
                                            HandlersOptions options = {});

}  // namespace nps
