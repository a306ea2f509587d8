// The delivery workers of one instance. A few workers (DeliveryOptions::workers) claim due
// events from the outbox in batches (FOR UPDATE SKIP LOCKED, so instances share the work and
// never send one event at the same moment twice), send each batch's events at once, and record
// the outcomes in one statement. A 2xx is delivered; anything else, a time-out or a connection
// failure is retried on the RetrySchedule and finally marked failed and kept.
//
// Workers wake on Wake() (the store calls it when the answer's update wrote an event), on NOTIFY
// on channel nps_webhooks (nps-admin's re-queues send one, for every instance), and on a slow poll
// that also catches leases run out: an event claimed by an instance that died becomes due again
// when its lease (20 s) ends, and the next poll of any instance takes it.
//
// Everything runs on a thread and an event loop of its own, with a pool of its own (workers + 1
// connections, apart from the request pool) and a listening session, so delivery never
// competes with requests for a connection or a loop.
//
// Messages: webhook-id is the event's id (the same on every attempt), webhook-timestamp the
// attempt's time in seconds, webhook-signature the body signed with each of the endpoint's
// secrets.
//
// Thread safety: Start, Wake and Stop may be called from any thread; Stop once, after Start.
#pragma once

#include <chrono>
#include <memory>

#include "internal/webhooks/config.h"
#include "internal/webhooks/metrics.h"
#include "internal/webhooks/schedule.h"
#include "platform/asio/asio.h"
#include "platform/http/client/client.h"
#include "platform/pg/config.h"

namespace webhooks {

struct DeliveryOptions {
  int workers = 2;
  int batch = 64;  // events a worker claims and sends at once
  std::chrono::milliseconds poll{5000};
  // Longer than an attempt (the client's 10 s) and its record; with the poll, a dead
  // instance's claims are taken again within 25 s.
  std::chrono::milliseconds lease{20000};
  RetrySchedule schedule;
  platform::http::client::ClientOptions client;
};

class Deliverer {
 public:
  // `metrics` may be null. Opens nothing until Start.
  Deliverer(platform::pg::Config database, std::shared_ptr<const config> endpoints,
            DeliveryMetrics* metrics, DeliveryOptions options);
  ~Deliverer();  // stops what still runs, abandoning attempts in flight
  Deliverer(const Deliverer&) = delete;
  Deliverer& operator=(const Deliverer&) = delete;

  // Builds the client (fails when its CA file cannot be read), opens the pool and starts the
  // workers and the listener. Database failures are not fatal: workers retry every poll.
  platform::Status Start();
  // Wakes the workers now (an event was just written). Cheap and coalesced: one wake-up is
  // posted however many calls come before the workers see it.
  void Wake();
  // Stops the workers: attempts in flight are abandoned (their events come back when their
  // lease ends), the pool is closed. Returns within `limit`.
  void Stop(std::chrono::milliseconds limit);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace webhooks
