// The delivery's metrics:
//
//   nps_webhooks_delivered_total                 attempts the receiver took (a 2xx)
//   nps_webhooks_attempts_failed_total{reason}   failed attempts: "http_4xx", "http_5xx",
//                                                "http_other" (1xx, 3xx), or the client's
//                                                reason ("connect", "timeout", "tls", ...)
//   nps_webhooks_given_up_total                  events marked failed (retries exhausted)
//   nps_webhooks_pending                         events waiting, read from the outbox
//   nps_webhooks_oldest_pending_age_seconds      age of the oldest of them (0 when none)
//
// The last two are read from the database every few seconds by the delivering instance.
// Endpoints are not a label: their URLs are the operator's, and a secret could hide in one.
//
// Thread safety: as platform/metrics.
#pragma once

#include <string_view>

#include "platform/metrics/registry.h"

namespace webhooks {

struct DeliveryMetrics {
  // Registers the metrics above in `registry`, which must outlive this record.
  explicit DeliveryMetrics(platform::metrics::Registry& registry);
  void Failed(std::string_view reason) { failed->WithLabelValues({reason}).Inc(); }

  platform::metrics::Counter* delivered;
  platform::metrics::Family<platform::metrics::Counter>* failed;
  platform::metrics::Counter* given_up;
  platform::metrics::Gauge* pending;
  platform::metrics::Gauge* oldest_pending_age;
};

}  // namespace webhooks
