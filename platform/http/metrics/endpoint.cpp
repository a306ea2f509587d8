/*
 * Answers each request with text the registry produces at that moment, built in full before the
 * status is committed, so an exception from Expose leaves no status written.
 */
#include "platform/http/metrics/endpoint.h"

#include "platform/metrics/text_format.h"

namespace platform::http {

Handler MetricsEndpoint(const metrics::Registry& registry) {
  return [&registry](ResponseWriter& w, Request&) -> Awaitable<void> {
    std::string text = registry.Expose();
    w.Header().Set("Content-Type", metrics::kTextFormatContentType);
    w.WriteHeader(200);
    w.Write(text);
    co_return;
  };
}

}  // namespace platform::http
