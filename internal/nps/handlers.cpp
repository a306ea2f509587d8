#include "internal/nps/handlers.h"

#include <map>
#include <string>

#include "internal/db/product_table.h"
#include "internal/nps/grant_key.h"
#include "internal/nps/replies.h"
#include "internal/nps/validate.h"
#include "internal/nps/write_json.h"
#include "platform/json/reader.h"
#include "platform/text/unicode.h"

namespace nps {
namespace {

using platform::Awaitable;
using platform::http::Request;
using platform::http::ResponseWriter;

constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";

// The plain-text error replies of the form endpoints: the status, then the body, with no content
// type of ours (the server labels them text/plain, and they are never compressed).
void writePlain(ResponseWriter& w, int status, std::string_view body) {
  w.WriteHeader(status);
  w.Write(body);
}

// Counts one outcome when the process keeps metrics.
void count(const SurveyMetrics* metrics, platform::metrics::Counter* SurveyMetrics::*which) {
  // `which` is a pointer to a member, not to a counter, so callers can name a counter even when
  // `metrics` is null; it is resolved only after the test.
  if (metrics != nullptr) (metrics->*which)->Inc();
}

// The comparison is exact: "True" or "1" gets the JSON reply.
bool wantsFragment(const Request& r) { return r.headers.Get("HX-Request") == "true"; }

// A client that left before its reply gets none: the server closes the connection and the
// request is recorded with status 0, not as the reply its ended context would otherwise have
// caused (a failed table step reads as "produto_invalido", a failed check as "erro"). The
// request's context is cancelled only when the client is gone; a deadline ends it otherwise.
void leaveIfClientGone(const Request& r) {
  auto err = r.ctx->Err();
  if (err && err->Is(platform::Error::Kind::kCanceled)) throw platform::http::AbortHandler{};
}

// Settles a table the caps admitted also when the request ends before its table step does (its
// task destroyed while it waits), so that an abandoned creation does not hold a place forever.
class CapsSettlement {
 public:
  CapsSettlement(TableCaps& caps, const db::ProductTable& table, TableCaps::Verdict verdict)
      : caps_(caps), table_(table), verdict_(verdict) {}
  ~CapsSettlement() {
    if (!settled_) caps_.Settle(table_, verdict_, false);
  }
  void Settle(bool ensured) {
    settled_ = true;
    caps_.Settle(table_, verdict_, ensured);
  }

 private:
  TableCaps& caps_;
  const db::ProductTable& table_;
  TableCaps::Verdict verdict_;
  bool settled_ = false;
};

}  // namespace

Awaitable<std::expected<PatchInput, std::optional<std::string>>> ReadPatchBody(Request& r) {
  using Refusal = std::unexpected<std::optional<std::string>>;
  PatchInput in;
  if (auto read = co_await platform::json::ReadBody(*r.body, in); !read) {
    leaveIfClientGone(r);
    // A body cut by the request's deadline is not invalid JSON: the deadline stage answers it.
    if (r.ctx->Done()) co_return Refusal(std::nullopt);
    co_return Refusal(std::string(replies::kErrorJSONInvalido));
  }
  if (auto valid = ValidatePatchInput(in); !valid) co_return Refusal(valid.error().message());
  if (!in.Nota && !in.Justificativa && !in.Finalizar) {
    co_return Refusal(std::string(replies::kErrorNadaParaAtualizar));
  }
  co_return in;
}

void FormPageHeaders(ResponseWriter& w) {
  auto& h = w.Header();
  h.Set("Content-Type", kHtmlContentType);
  h.Set("Content-Security-Policy", kFormContentSecurityPolicy);
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("Cache-Control", "no-store");
}

std::shared_ptr<const Handlers> NewHandlers(std::shared_ptr<const Store> store,
                                            std::shared_ptr<const TemplateRenderer> renderer,
                                            HandlersOptions options) {
  return std::make_shared<const Handlers>(std::move(store), std::move(renderer),
                                          std::move(options));
}

Awaitable<void> Handlers::PostPedido(ResponseWriter& w, Request& r) const {
  PedidoInput in;
  if (auto read = co_await platform::json::ReadBody(*r.body, in); !read) {
    leaveIfClientGone(r);
    // A body cut by the request's deadline is not invalid JSON: the deadline stage answers it.
    if (r.ctx->Done()) co_return;
    writeError(w, 400, replies::kErrorJSONInvalido);
    co_return;
  }
  if (auto valid = ValidatePedidoInput(in); !valid) {
    writeError(w, 400, valid.error().message());
    co_return;
  }
  auto table = allowedTable(in.ProdutoNome);
  if (!table) {
    writeError(w, 400, replies::kErrorProdutoInvalido);
    co_return;
  }
  if (!verificacao_.Accepts(table->produto(), in.InquilinoCodigo, in.UsuarioCodigo,
                            in.UsuarioHash)) {
    count(metrics_, &SurveyMetrics::usuario_hash_refused);
    writeError(w, 403, replies::kErrorUsuarioHashInvalido);
    co_return;
  }
  if (auto prepared = co_await prepareTable(r.ctx, *table); !prepared) {
    leaveIfClientGone(r);
    // A failed table step reads, to the host, like a name that cannot be served.
    writeError(w, 400, replies::kErrorProdutoInvalido);
    co_return;
  }
  // A refusal needs no lock: the rows that refuse a user are committed and stay. Only a request
  // that may be granted is decided again under the user's locks. Both checks go in one round
  // trip; the answer decides before the open request, as when they run one after the other.
  auto lease = co_await store_->Lease(r.ctx);
  if (!lease) {
    refusePedido(w, r, Refusal::kErro);
    co_return;
  }
  auto historico =
      co_await store_->GetHistorico(*lease, r.ctx, *table, in.InquilinoCodigo, in.UsuarioCodigo);
  if (!historico) {
    refusePedido(w, r, Refusal::kErro);
    co_return;
  }
  if (historico->RespostaValidaRecente) {
    refusePedido(w, r, Refusal::kRespostaRecente);
    co_return;
  }
  if (historico->PedidoEmAbertoRecente) {
    refusePedido(w, r, Refusal::kPedidoEmAberto);
    co_return;
  }
  // The process's own lock first: of one process's simultaneous requests for a user, only one
  // at a time holds a connection and waits for the database's lock. A lock that is free now is
  // taken with the checks' connection kept for the transaction; otherwise the connection goes
  // back while the request waits for the lock.
  std::string grant_key = GrantKey(*table, in.InquilinoCodigo, in.UsuarioCodigo);
  std::optional<platform::sync::KeyedLock::Guard> guard = grants_.TryAcquire(grant_key);
  if (!guard) {
    lease->Reset();
    auto waited = co_await grants_.Acquire(r.ctx, std::move(grant_key));
    if (!waited) {
      refusePedido(w, r, Refusal::kErro);
      co_return;
    }
    guard = std::move(*waited);
  }
  std::string user_agent =
      platform::text::RepairedUtf8Prefix(r.headers.Get("User-Agent"), kMaxStoredUserAgentBytes);
  auto decision = co_await store_->DecidePedido(
      r.ctx, *table, user_agent, ipHash(r.remote_ip, ip_chave_), in, std::move(*lease));
  if (!decision) {
    refusePedido(w, r, Refusal::kErro);
    co_return;
  }
  switch (decision->outcome) {
    case PedidoDecision::Outcome::kRespostaRecente:
      refusePedido(w, r, Refusal::kRespostaRecente);
      break;
    case PedidoDecision::Outcome::kPedidoEmAberto:
      refusePedido(w, r, Refusal::kPedidoEmAberto);
      break;
    case PedidoDecision::Outcome::kGranted:
      count(metrics_, &SurveyMetrics::pedidos_granted);  // the row is in, whoever reads the reply
      leaveIfClientGone(r);
      writeJSON(w, 200, PedidoResponse{true, "", std::move(decision->id)});
      break;
  }
}

void Handlers::refusePedido(ResponseWriter& w, const Request& r, Refusal refusal) const {
  leaveIfClientGone(r);
  struct Reply {
    Refusal refusal;
    platform::metrics::Counter* SurveyMetrics::*counter;
    PedidoResponse body;
  };
  static const Reply kReplies[] = {
      {Refusal::kRespostaRecente,
       &SurveyMetrics::pedidos_refused_resposta_recente,
       {false, std::string(replies::kMotivoRespostaRecente), ""}},
      {Refusal::kPedidoEmAberto,
       &SurveyMetrics::pedidos_refused_pedido_em_aberto,
       {false, std::string(replies::kMotivoPedidoEmAberto), ""}},
      {Refusal::kErro,
       &SurveyMetrics::pedidos_failed,
       {false, std::string(replies::kMotivoErro), ""}},
  };
  for (const Reply& reply : kReplies) {
    if (reply.refusal != refusal) continue;
    count(metrics_, reply.counter);
    writeJSON(w, 200, reply.body);
    return;
  }
}

Awaitable<std::expected<db::ProductTable, Handlers::TableFailure>> Handlers::servedTable(
    Request& r, std::string_view produto) const {
  auto table = allowedTable(produto);
  if (!table) co_return std::unexpected(TableFailure::kProdutoInvalido);
  if (auto prepared = co_await prepareTable(r.ctx, *table); !prepared)
    co_return std::unexpected(prepared.error());
  co_return std::move(*table);
}

std::optional<db::ProductTable> Handlers::allowedTable(std::string_view produto) const {
  auto table = db::ProductTable::FromProduto(produto);
  if (!table || !produtos_.Allows(*table)) return std::nullopt;
  return std::move(*table);
}

Awaitable<std::expected<void, Handlers::TableFailure>> Handlers::prepareTable(
    const platform::context::Context::Ptr& ctx, const db::ProductTable& table) const {
  if (!caps_ || caps_->Known(table)) {
    if (auto ensured = co_await store_->EnsureTable(ctx, table); !ensured)
      co_return std::unexpected(TableFailure::kDb);
    co_return std::expected<void, TableFailure>();
  }
  auto census = co_await store_->ProductTableCensus(ctx, table);
  if (!census) co_return std::unexpected(TableFailure::kDb);
  TableCaps::Verdict verdict = caps_->Admit(*census);
  if (TableCaps::Refused(verdict)) {
    count(metrics_, verdict == TableCaps::Verdict::kRefusedFull
                        ? &SurveyMetrics::product_tables_refused_full
                        : &SurveyMetrics::product_tables_refused_rate);
    co_return std::unexpected(TableFailure::kProdutoInvalido);
  }
  CapsSettlement settlement(*caps_, table, verdict);
  auto ensured = co_await store_->EnsureTable(ctx, table);
  settlement.Settle(ensured.has_value());
  if (!ensured) co_return std::unexpected(TableFailure::kDb);
  co_return std::expected<void, TableFailure>();
}

Awaitable<void> Handlers::GetForm(ResponseWriter& w, Request& r) const {
  std::string_view id = r.PathValue("id");
  auto table = co_await servedTable(r, r.PathValue("produto"));
  if (!table) {
    leaveIfClientGone(r);
    if (table.error() == TableFailure::kProdutoInvalido) {
      writePlain(w, 400, replies::kPlainProdutoInvalido);
    } else {
      writePlain(w, 500, replies::kPlainDB);
    }
    co_return;
  }
  auto reg = co_await store_->GetRegistro(r.ctx, *table, id);
  leaveIfClientGone(r);
  if (!reg) {
    writePlain(w, 500, replies::kPlainDB);
    co_return;
  }
  if (!reg->has_value()) {
    writePlain(w, 404, replies::kPlainNaoEncontrado);
    co_return;
  }
  FormPageData data{table->produto(), std::string(id), std::move(**reg)};
  data.Idioma = IdiomaPedido(r.raw_query);
  FormPageHeaders(w);
  renderer_->Render(w, "form_page.html", data);
  count(metrics_, &SurveyMetrics::form_pages_served);
}

Awaitable<void> Handlers::PatchResposta(ResponseWriter& w, Request& r) const {
  std::string_view id = r.PathValue("id");
  auto table = co_await servedTable(r, r.PathValue("produto"));
  if (!table) {
    leaveIfClientGone(r);
    if (table.error() == TableFailure::kProdutoInvalido) {
      writeError(w, 400, replies::kErrorProdutoInvalido);
    } else {
      writeError(w, 500, replies::kErrorDB);
    }
    co_return;
  }
  auto body = co_await ReadPatchBody(r);
  if (!body) {
    if (body.error()) writeError(w, 400, *body.error());
    co_return;
  }
  const PatchInput& in = *body;
  if (auto saved = co_await store_->PatchRegistro(r.ctx, *table, id, in.Nota, in.Justificativa,
                                                  in.Finalizar);
      !saved) {
    leaveIfClientGone(r);
    writeError(w, 500, replies::kErrorDB);
    co_return;
  }
  count(metrics_, &SurveyMetrics::respostas_saved);  // saved, whoever reads the reply
  if (in.Finalizar) count(metrics_, &SurveyMetrics::respostas_finished);
  leaveIfClientGone(r);
  if (!wantsFragment(r)) {
    writeJSON(w, 200, std::map<std::string, bool>{{"ok", true}});
    co_return;
  }
  auto reg = co_await store_->GetRegistro(r.ctx, *table, id);
  leaveIfClientGone(r);
  if (!reg || !reg->has_value()) {
    writePlain(w, 500, replies::kPlainDB);
    co_return;
  }
  FormPageData data{table->produto(), std::string(id), std::move(**reg)};
  data.Idioma = IdiomaPedido(r.raw_query);
  FormPageHeaders(w);
  renderer_->Render(w, "form_inner.html", data);
}

}  // namespace nps
