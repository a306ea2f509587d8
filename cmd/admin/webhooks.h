// nps-admin webhooks: the outbox as an operator sees it.
//
//   nps-admin webhooks [--produto NAME] [--estado pendente|falhou]   lists events not delivered
//   nps-admin webhooks --reenviar ID                                  queues one event again
//   nps-admin webhooks --todos-falhos                                 queues every failed one
//
// A queued event is due at once with a fresh retry series; the servers' workers are woken by
// NOTIFY. Runs on the tool's one connection.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/context/context.h"
#include "platform/pg/connection.h"

namespace admin {

struct WebhooksOptions {
  std::optional<std::string> produto;  // normalised
  std::optional<std::string> estado;
  std::optional<std::string> reenviar;  // an event id
  bool todos_falhos = false;
  bool help = false;
};

// The arguments after "webhooks". Fails (a usage error) on an unknown option, a state other
// than pendente or falhou, an invalid product name, or a listing filter given with a re-queue.
platform::Result<WebhooksOptions> ParseWebhooksOptions(std::span<const std::string> args);

// Lists as tab-separated lines under a header (id, estado, tipo, produto, pedido_id,
// tentativas, criado_em, proxima_em, endpoint, ultimo_erro), oldest first; or queues again and
// prints how many events were queued. An id that matches no event is an error (status 1).
platform::Awaitable<int> RunWebhooks(const platform::context::Context::Ptr& ctx,
                                     platform::pg::Connection& conn,
                                     const WebhooksOptions& options);

}  // namespace admin
