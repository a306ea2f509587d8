#include "internal/nps/handlers.h"

#include <map>
#include <string>

#include "internal/db/schema.h"
#include "internal/nps/grant_key.h"
#include "internal/nps/validate.h"
#include "internal/nps/write_json.h"
#include "platform/json/reader.h"
#include "platform/text/unicode.h"

namespace nps {
namespace {

using platform::Awaitable;
using platform::http::Request;
using platform::http::ResponseWriter;

const PedidoResponse kRespostaRecente{false, "resposta_recente", ""};
const PedidoResponse kPedidoEmAberto{false, "pedido_em_aberto", ""};
const PedidoResponse kErro{false, "erro", ""};

constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";

void writeError(ResponseWriter& w, int status, std::string_view code) {
  writeJSON(w, status, std::map<std::string, std::string>{{"error", std::string(code)}});
}

// The plain-text error replies of the form endpoints: the status, then the body, with no content
// type of ours (the server labels them text/plain, and they are never compressed).
void writePlain(ResponseWriter& w, int status, std::string_view body) {
  w.WriteHeader(status);
  w.Write(body);
}

// Counts one outcome when the process keeps metrics.
void count(const SurveyMetrics* metrics, platform::metrics::Counter* SurveyMetrics::*which) {
  if (metrics != nullptr) (metrics->*which)->Inc();
}

bool wantsFragment(const Request& r) { return r.headers.Get("HX-Request") == "true"; }

// Settles a table the caps admitted when the request ends before the table step does (its task
// destroyed while it waits), so that an abandoned creation does not hold a place forever.
class CapsSettlement {
 public:
  CapsSettlement(TableCaps& caps, const std::string& table, TableCaps::Verdict verdict)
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
  const std::string& table_;
  TableCaps::Verdict verdict_;
  bool settled_ = false;
};

}  // namespace

void FormPageHeaders(ResponseWriter& w) {
  auto& h = w.Header();
  h.Set("Content-Type", kHtmlContentType);
  h.Set("Content-Security-Policy", kFormContentSecurityPolicy);
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("Cache-Control", "no-store");
}

Awaitable<Handlers::TableStep> Handlers::prepareTable(const platform::context::Context::Ptr& ctx,
                                                      const std::string& table) const {
  if (!caps_ || caps_->Known(table)) {
    auto ensured = co_await store_->EnsureNPSTable(ctx, table);
    co_return ensured ? TableStep::kReady : TableStep::kFailed;
  }
  auto census = co_await store_->ProductTableCensus(ctx, table);
  if (!census) co_return TableStep::kFailed;
  TableCaps::Verdict verdict = caps_->Admit(*census);
  if (TableCaps::Refused(verdict)) {
    count(metrics_, verdict == TableCaps::Verdict::kRefusedFull
                        ? &SurveyMetrics::product_tables_refused_full
                        : &SurveyMetrics::product_tables_refused_rate);
    co_return TableStep::kRefused;
  }
  CapsSettlement settlement(*caps_, table, verdict);
  auto ensured = co_await store_->EnsureNPSTable(ctx, table);
  settlement.Settle(ensured.has_value());
  co_return ensured ? TableStep::kReady : TableStep::kFailed;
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
    writeError(w, 400, "json_invalido");
    co_return;
  }
  if (auto valid = ValidatePedidoInput(in); !valid) {
    writeError(w, 400, valid.error().message());
    co_return;
  }
  auto produto = db::NormalizeProduto(in.ProdutoNome);
  if (!produto || !produtos_.Allows(*produto)) {
    writeError(w, 400, "produto_invalido");
    co_return;
  }
  if (!verificacao_.Accepts(*produto, in.InquilinoCodigo, in.UsuarioCodigo, in.UsuarioHash)) {
    count(metrics_, &SurveyMetrics::usuario_hash_refused);
    writeError(w, 403, "usuario_hash invalido");
    co_return;
  }
  std::string table = db::TableNameForProduto(*produto);
  if (co_await prepareTable(r.ctx, table) != TableStep::kReady) {
    writeError(w, 400, "produto_invalido");
    co_return;
  }
  // A refusal needs no lock: the rows that refuse a user are committed and stay. Only a request
  // that may be granted is decided again under the user's locks.
  auto answered =
      co_await store_->HasRespostaValidaRecente(r.ctx, table, in.InquilinoCodigo, in.UsuarioCodigo);
  if (!answered || *answered) {
    count(metrics_, answered ? &SurveyMetrics::pedidos_refused_resposta_recente
                             : &SurveyMetrics::pedidos_failed);
    writeJSON(w, 200, answered ? kRespostaRecente : kErro);
    co_return;
  }
  auto open =
      co_await store_->HasPedidoEmAbertoRecente(r.ctx, table, in.InquilinoCodigo, in.UsuarioCodigo);
  if (!open || *open) {
    count(metrics_,
          open ? &SurveyMetrics::pedidos_refused_pedido_em_aberto : &SurveyMetrics::pedidos_failed);
    writeJSON(w, 200, open ? kPedidoEmAberto : kErro);
    co_return;
  }
  // The process's own lock first: of one process's simultaneous requests for a user, only one
  // at a time holds a connection and waits for the database's lock.
  auto guard =
      co_await grants_.Acquire(r.ctx, GrantKey(table, in.InquilinoCodigo, in.UsuarioCodigo));
  if (!guard) {
    count(metrics_, &SurveyMetrics::pedidos_failed);
    writeJSON(w, 200, kErro);
    co_return;
  }
  std::string user_agent =
      platform::text::RepairedUtf8Prefix(r.headers.Get("User-Agent"), kMaxStoredUserAgentBytes);
  auto decision =
      co_await store_->DecidePedido(r.ctx, table, user_agent, ipHash(r.remote_ip, ip_chave_), in);
  if (!decision) {
    count(metrics_, &SurveyMetrics::pedidos_failed);
    writeJSON(w, 200, kErro);
    co_return;
  }
  switch (decision->outcome) {
    case PedidoDecision::Outcome::kRespostaRecente:
      count(metrics_, &SurveyMetrics::pedidos_refused_resposta_recente);
      writeJSON(w, 200, kRespostaRecente);
      break;
    case PedidoDecision::Outcome::kPedidoEmAberto:
      count(metrics_, &SurveyMetrics::pedidos_refused_pedido_em_aberto);
      writeJSON(w, 200, kPedidoEmAberto);
      break;
    case PedidoDecision::Outcome::kGranted:
      count(metrics_, &SurveyMetrics::pedidos_granted);
      writeJSON(w, 200, PedidoResponse{true, "", std::move(decision->id)});
      break;
  }
}

Awaitable<void> Handlers::GetForm(ResponseWriter& w, Request& r) const {
  std::string_view id = r.PathValue("id");
  auto produto = db::NormalizeProduto(r.PathValue("produto"));
  if (!produto || !produtos_.Allows(*produto)) {
    writePlain(w, 400, "produto invalido");
    co_return;
  }
  std::string table = db::TableNameForProduto(*produto);
  switch (co_await prepareTable(r.ctx, table)) {
    case TableStep::kReady:
      break;
    case TableStep::kRefused:
      writePlain(w, 400, "produto invalido");
      co_return;
    case TableStep::kFailed:
      writePlain(w, 500, "db");
      co_return;
  }
  auto reg = co_await store_->GetRegistro(r.ctx, table, id);
  if (!reg) {
    writePlain(w, 500, "db");
    co_return;
  }
  if (!reg->has_value()) {
    writePlain(w, 404, "nao encontrado");
    co_return;
  }
  FormPageData data{std::move(*produto), std::string(id), std::move(**reg)};
  FormPageHeaders(w);
  renderer_->Render(w, "form_page.html", data);
  count(metrics_, &SurveyMetrics::form_pages_served);
}

Awaitable<void> Handlers::PatchResposta(ResponseWriter& w, Request& r) const {
  std::string_view id = r.PathValue("id");
  auto produto = db::NormalizeProduto(r.PathValue("produto"));
  if (!produto || !produtos_.Allows(*produto)) {
    writeError(w, 400, "produto_invalido");
    co_return;
  }
  std::string table = db::TableNameForProduto(*produto);
  switch (co_await prepareTable(r.ctx, table)) {
    case TableStep::kReady:
      break;
    case TableStep::kRefused:
      writeError(w, 400, "produto_invalido");
      co_return;
    case TableStep::kFailed:
      writeError(w, 500, "db");
      co_return;
  }
  PatchInput in;
  if (auto read = co_await platform::json::ReadBody(*r.body, in); !read) {
    writeError(w, 400, "json_invalido");
    co_return;
  }
  if (auto valid = ValidatePatchInput(in); !valid) {
    writeError(w, 400, valid.error().message());
    co_return;
  }
  if (!in.Nota && !in.Justificativa && !in.Finalizar) {
    writeError(w, 400, "nada_para_atualizar");
    co_return;
  }
  if (auto saved =
          co_await store_->PatchRegistro(r.ctx, table, id, in.Nota, in.Justificativa, in.Finalizar);
      !saved) {
    writeError(w, 500, "db");
    co_return;
  }
  count(metrics_, &SurveyMetrics::respostas_saved);
  if (in.Finalizar) count(metrics_, &SurveyMetrics::respostas_finished);
  if (!wantsFragment(r)) {
    writeJSON(w, 200, std::map<std::string, bool>{{"ok", true}});
    co_return;
  }
  auto reg = co_await store_->GetRegistro(r.ctx, table, id);
  if (!reg || !reg->has_value()) {
    writePlain(w, 500, "db");
    co_return;
  }
  FormPageData data{std::move(*produto), std::string(id), std::move(**reg)};
  FormPageHeaders(w);
  renderer_->Render(w, "form_inner.html", data);
}

}  // namespace nps
