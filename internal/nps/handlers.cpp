#include "internal/nps/handlers.h"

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

// The lock key of one user's grants: NUL never occurs in a table name and separates the parts.
std::string grantKey(std::string_view table, std::string_view inquilino, std::string_view usuario) {
  std::string key;
  key.reserve(table.size() + inquilino.size() + usuario.size() + 2);
  key.append(table).push_back('\0');
  key.append(inquilino).push_back('\0');
  key.append(usuario);
  return key;
}

}  // namespace

std::shared_ptr<const Handlers> NewHandlers(std::shared_ptr<const Store> store,
                                            std::shared_ptr<const TemplateRenderer> renderer,
                                            const SurveyMetrics* metrics) {
  return std::make_shared<const Handlers>(std::move(store), std::move(renderer), metrics);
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
  auto table = co_await store_->EnsureTableForProduto(r.ctx, in.ProdutoNome);
  if (!table) {
    writeError(w, 400, "produto_invalido");
    co_return;
  }
  auto guard =
      co_await grants_.Acquire(r.ctx, grantKey(*table, in.InquilinoCodigo, in.UsuarioCodigo));
  if (!guard) {
    count(metrics_, &SurveyMetrics::pedidos_failed);
    writeJSON(w, 200, kErro);
    co_return;
  }
  co_await decidePedido(w, r, *table, in);
}

Awaitable<void> Handlers::decidePedido(ResponseWriter& w, Request& r, const std::string& table,
                                       const PedidoInput& in) const {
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
  auto id = co_await store_->CreatePedido(r.ctx, table, r.headers.Get("User-Agent"),
                                          ipHash(r.remote_ip), in);
  if (!id) {
    count(metrics_, &SurveyMetrics::pedidos_failed);
    writeJSON(w, 200, kErro);
    co_return;
  }
  count(metrics_, &SurveyMetrics::pedidos_granted);
  writeJSON(w, 200, PedidoResponse{true, "", std::move(*id)});
}

Awaitable<void> Handlers::GetForm(ResponseWriter& w, Request& r) const {
  std::string_view id = r.PathValue("id");
  auto produto = db::NormalizeProduto(r.PathValue("produto"));
  if (!produto) {
    writePlain(w, 400, "produto invalido");
    co_return;
  }
  std::string table = db::TableNameForProduto(*produto);
  if (auto ensured = co_await store_->EnsureNPSTable(r.ctx, table); !ensured) {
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
  w.Header().Set("Content-Type", kHtmlContentType);
  renderer_->Render(w, "form_page.html", data);
  count(metrics_, &SurveyMetrics::form_pages_served);
}

Awaitable<void> Handlers::PatchResposta(ResponseWriter& w, Request& r) const {
  std::string_view id = r.PathValue("id");
  auto produto = db::NormalizeProduto(r.PathValue("produto"));
  if (!produto) {
    writeError(w, 400, "produto_invalido");
    co_return;
  }
  std::string table = db::TableNameForProduto(*produto);
  if (auto ensured = co_await store_->EnsureNPSTable(r.ctx, table); !ensured) {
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
  w.Header().Set("Content-Type", kHtmlContentType);
  renderer_->Render(w, "form_inner.html", data);
}

}  // namespace nps
