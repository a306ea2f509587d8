// The survey's own metrics: what the three endpoints decided.
//
//   nps_pedidos_granted_total                  open requests granted (a row inserted)
//   nps_pedidos_refused_total{motivo}          refused: "resposta_recente", "pedido_em_aberto"
//   nps_pedidos_failed_total                   answered {"pode_abrir":false,"motivo":"erro"}
//   nps_respostas_saved_total                  answers saved (partial or final)
//   nps_respostas_finished_total               of those, the ones sent with finalizar
//   nps_form_pages_served_total                form pages rendered
//   nps_usuario_hash_refused_total             open requests refused with 403 usuario_hash invalido
//   nps_product_tables_refused_total{reason}   requests for a product without a table refused
//                                              before it was created: "full" (NPS_MAX_PRODUTOS
//                                              tables exist) or "rate" (60 new ones this minute)
//
// Requests refused before the decision (a body that is not valid, a product name that is not)
// show in the HTTP metrics by their status; they are not survey outcomes. A request whose client
// left before its reply counts here only for what reached the database (a grant's row, a saved
// answer), never as a refusal or a failure; the HTTP metrics show it with status 0.
//
// Thread safety: the counters may be incremented from any thread (see platform/metrics).
#pragma once

#include "platform/metrics/registry.h"

namespace nps {

struct SurveyMetrics {
  // Registers the metrics above in `registry`, which must outlive this record.
  explicit SurveyMetrics(platform::metrics::Registry& registry);

  // Owned by the registry; never null.
  platform::metrics::Counter* pedidos_granted;
  platform::metrics::Counter* pedidos_refused_resposta_recente;
  platform::metrics::Counter* pedidos_refused_pedido_em_aberto;
  platform::metrics::Counter* pedidos_failed;
  platform::metrics::Counter* respostas_saved;
  platform::metrics::Counter* respostas_finished;
  platform::metrics::Counter* form_pages_served;
  platform::metrics::Counter* usuario_hash_refused;
  platform::metrics::Counter* product_tables_refused_full;
  platform::metrics::Counter* product_tables_refused_rate;
};

}  // namespace nps
