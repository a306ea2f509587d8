/*
 * Registers the survey's counters once and keeps a pointer to each, so that counting needs no
 * lookup by name or label.
 */
#include "internal/nps/metrics.h"

namespace nps {

SurveyMetrics::SurveyMetrics(platform::metrics::Registry& registry) {
  pedidos_granted = &registry.AddCounter("nps_pedidos_granted_total",
                                         "Open requests granted: a survey request recorded.");
  // The family is needed only here: each motivo's counter is looked up now and kept by its own
  // pointer. A new motivo needs a new field and a line below.
  auto& refused = registry.AddCounterFamily("nps_pedidos_refused_total",
                                            "Open requests refused, by motivo.", {"motivo"});
  pedidos_refused_resposta_recente = &refused.WithLabelValues({"resposta_recente"});
  pedidos_refused_pedido_em_aberto = &refused.WithLabelValues({"pedido_em_aberto"});
  pedidos_failed = &registry.AddCounter(
      "nps_pedidos_failed_total",
      "Open requests answered with motivo erro: a check, the lock or the insert failed.");
  respostas_saved =
      &registry.AddCounter("nps_respostas_saved_total", "Answers saved, partial or final.");
  respostas_finished =
      &registry.AddCounter("nps_respostas_finished_total", "Answers saved with finalizar.");
  form_pages_served =
      &registry.AddCounter("nps_form_pages_served_total", "Survey form pages rendered.");
  // Has no label and is separate from the family of refusals by motivo, so a sum over that family
  // leaves these out.
  usuario_hash_refused = &registry.AddCounter(
      "nps_usuario_hash_refused_total",
      "Open requests for a product that verifies its users, refused for a missing or wrong hash.");
  auto& tables = registry.AddCounterFamily(
      "nps_product_tables_refused_total",
      "Requests for a product without a table, refused before creating it, by reason.", {"reason"});
  // The label values are part of the exported series, so renaming one starts a new series.
  product_tables_refused_full = &tables.WithLabelValues({"full"});
  product_tables_refused_rate = &tables.WithLabelValues({"rate"});
}

}  // namespace nps
