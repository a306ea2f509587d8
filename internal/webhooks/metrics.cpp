/*
 * Registers the delivery metrics in the caller's registry and keeps the addresses of the objects
 * it hands back, so that later updates need no lookup by name.
 */
#include "internal/webhooks/metrics.h"

namespace webhooks {

// Only the failure counter is a family: its single label, reason, gets its value in Failed(), at
// the moment of counting.
DeliveryMetrics::DeliveryMetrics(platform::metrics::Registry& registry)
    : delivered(&registry.AddCounter("nps_webhooks_delivered_total",
                                     "Webhook attempts the receiver accepted with a 2xx.")),
      failed(&registry.AddCounterFamily("nps_webhooks_attempts_failed_total",
                                        "Failed webhook attempts, by reason.", {"reason"})),
      given_up(&registry.AddCounter("nps_webhooks_given_up_total",
                                    "Webhook events marked failed after their last attempt.")),
      pending(&registry.AddGauge("nps_webhooks_pending", "Webhook events waiting for delivery.")),
      oldest_pending_age(&registry.AddGauge("nps_webhooks_oldest_pending_age_seconds",
                                            "Age of the oldest webhook event waiting.")) {}

}  // namespace webhooks
