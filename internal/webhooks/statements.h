// The outbox's statements. Events live in the schema "webhooks", apart from the product tables
// (every nps_<name> table of the public schema belongs to a product). "{table}" stands for a
// product's table; values always travel as parameters.
#pragma once

#include <string_view>

namespace webhooks::statements {

// Creates the schema, the table and its index when missing; the transaction-scoped advisory
// lock keeps instances that start together from racing on the catalog.
inline constexpr std::string_view kEnsureOutbox =
    "BEGIN; SELECT pg_advisory_xact_lock(7301455310235871234); "
    "CREATE SCHEMA IF NOT EXISTS webhooks; "
    "CREATE TABLE IF NOT EXISTS webhooks.eventos ("
    " id uuid PRIMARY KEY DEFAULT gen_random_uuid(),"
    " tipo text NOT NULL,"
    " produto text NOT NULL,"
    " pedido_id uuid NOT NULL,"
    " endpoint text NOT NULL,"
    " corpo text NOT NULL,"
    " estado text NOT NULL DEFAULT 'pendente' CHECK (estado IN ('pendente', 'entregue', 'falhou')),"
    " tentativas integer NOT NULL DEFAULT 0,"
    " criado_em timestamptz NOT NULL DEFAULT now(),"
    " desde timestamptz NOT NULL DEFAULT now(),"
    " proxima_em timestamptz NOT NULL DEFAULT now(),"
    " entregue_em timestamptz,"
    " ultimo_erro text); "
    "CREATE INDEX IF NOT EXISTS eventos_pendentes ON webhooks.eventos (proxima_em) "
    "WHERE estado = 'pendente'; "
    "COMMIT;";

// Channel of the NOTIFY that wakes the delivery workers of every instance.
inline constexpr std::string_view kCanal = "nps_webhooks";

// The answer's update with its event, as one statement: the same effect on the product's row as
// the plain update, and, in the same statement, one outbox row per subscribed endpoint when the
// update finished the request (resposta.finalizada) or changed the score or text of a request
// already finished (resposta.alterada). The row is locked first so that two concurrent updates
// of one request see each other's outcome: only the first finish is resposta.finalizada.
// Returns one row when it wrote an event (the writer then wakes its own workers: a NOTIFY here
// would take, at every commit, the database-wide lock that orders notifications).
// $1 the id, $2 the score or NULL, $3 the justification or NULL, $4 finalizar, $5 the
// normalised product name, $6 and $7 the endpoints (text[]) of resposta.finalizada and
// resposta.alterada.
inline constexpr std::string_view kPatchRegistroComEvento =
    "WITH antes AS (SELECT id, status, nota, justificativa FROM {table} WHERE id=$1 FOR UPDATE), "
    "depois AS (UPDATE {table} t SET nota = COALESCE($2, t.nota), "
    "justificativa = COALESCE($3, t.justificativa), "
    "status = CASE WHEN $4 THEN 'respondido' ELSE t.status END, "
    "respondido_em = CASE WHEN $4 THEN COALESCE(t.respondido_em, now()) ELSE t.respondido_em END, "
    "atualizado_em = now() FROM antes WHERE t.id = antes.id "
    "RETURNING t.id, t.status, t.nota, t.justificativa, t.respondido_em, t.inquilino_codigo, "
    "t.inquilino_nome, t.usuario_codigo, t.usuario_nome, t.usuario_email, "
    "antes.status AS status_antes, antes.nota AS nota_antes, "
    "antes.justificativa AS justificativa_antes), "
    "evento AS (SELECT d.*, CASE "
    "WHEN d.status_antes <> 'respondido' AND d.status = 'respondido' THEN 'resposta.finalizada' "
    "WHEN d.status_antes = 'respondido' AND (d.nota IS DISTINCT FROM d.nota_antes OR "
    "d.justificativa IS DISTINCT FROM d.justificativa_antes) THEN 'resposta.alterada' "
    "END AS tipo FROM depois d), "
    "gravado AS (INSERT INTO webhooks.eventos (tipo, produto, pedido_id, endpoint, corpo) "
    "SELECT e.tipo, $5::text, e.id, destino, json_build_object("
    "'type', e.tipo, "
    "'timestamp', to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"'), "
    "'data', json_build_object('produto', $5::text, 'id', e.id, "
    "'inquilino_codigo', e.inquilino_codigo, 'inquilino_nome', e.inquilino_nome, "
    "'usuario_codigo', e.usuario_codigo, 'usuario_nome', e.usuario_nome, "
    "'usuario_email', e.usuario_email, 'nota', e.nota, 'justificativa', e.justificativa, "
    "'categoria', CASE WHEN e.nota >= 9 THEN 'promotor' WHEN e.nota >= 7 THEN 'neutro' "
    "WHEN e.nota IS NOT NULL THEN 'detrator' END, "
    "'respondido_em', to_char(e.respondido_em AT TIME ZONE 'UTC', "
    "'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')))::text "
    "FROM evento e CROSS JOIN LATERAL unnest(CASE e.tipo "
    "WHEN 'resposta.finalizada' THEN $6::text[] WHEN 'resposta.alterada' THEN $7::text[] "
    "END) AS destino WHERE e.tipo IS NOT NULL RETURNING 1) "
    "SELECT 1 FROM gravado LIMIT 1";

// Claims up to $1 due events for $2 milliseconds (the lease: a worker that dies leaves them due
// again when it runs out) and counts the attempt. Rows another worker holds are skipped, and so
// are events for endpoints outside $3 (text[], this instance's endpoints): an instance whose
// file does not (or no longer, or not yet) name an endpoint leaves its events to one that does.
// Returns id, endpoint, corpo, tentativas and the milliseconds since the retry series began.
inline constexpr std::string_view kClaim =
    "UPDATE webhooks.eventos e SET proxima_em = now() + $2::bigint * interval '1 millisecond', "
    "tentativas = e.tentativas + 1 "
    "FROM (SELECT id FROM webhooks.eventos WHERE estado = 'pendente' AND proxima_em <= now() "
    "AND endpoint = ANY($3::text[]) ORDER BY proxima_em LIMIT $1::integer FOR UPDATE SKIP LOCKED) "
    "devido WHERE e.id = devido.id "
    "RETURNING e.id, e.endpoint, e.corpo, e.tentativas, "
    "(extract(epoch FROM now() - e.desde) * 1000)::bigint";

// The outcomes of claimed attempts, as parallel arrays: $1 ids, $2 attempt counts at the claim
// (an outcome is dropped when the event was claimed again since), $3 new states, $4
// milliseconds until the next attempt, $5 the error ('' for none).
inline constexpr std::string_view kRecord =
    "UPDATE webhooks.eventos e SET estado = r.estado, "
    "proxima_em = now() + r.atraso * interval '1 millisecond', "
    "entregue_em = CASE WHEN r.estado = 'entregue' THEN now() END, "
    "ultimo_erro = NULLIF(r.erro, '') "
    "FROM unnest($1::uuid[], $2::integer[], $3::text[], $4::bigint[], $5::text[]) "
    "AS r(id, tentativas, estado, atraso, erro) "
    "WHERE e.id = r.id AND e.tentativas = r.tentativas AND e.estado = 'pendente'";

// How many events wait and the age in seconds of the oldest (0 when none).
inline constexpr std::string_view kPendingStats =
    "SELECT count(*), COALESCE(extract(epoch FROM now() - min(criado_em)), 0)::float8::text "
    "FROM webhooks.eventos WHERE estado = 'pendente'";

// Events not delivered, oldest first. $1 a product or NULL, $2 a state or NULL, $3 the limit.
inline constexpr std::string_view kList =
    "SELECT id, estado, tipo, produto, pedido_id, endpoint, tentativas, criado_em, proxima_em, "
    "COALESCE(ultimo_erro, '') FROM webhooks.eventos WHERE estado <> 'entregue' "
    "AND ($1::text IS NULL OR produto = $1::text) AND ($2::text IS NULL OR estado = $2::text) "
    "ORDER BY criado_em, id LIMIT $3::integer";

// Queues one event again (whatever its state), due now with a fresh retry series. $1 the id.
inline constexpr std::string_view kRequeue =
    "WITH r AS (UPDATE webhooks.eventos SET estado = 'pendente', proxima_em = now(), "
    "desde = now(), tentativas = 0, entregue_em = NULL WHERE id = $1::uuid RETURNING 1), "
    "n AS (SELECT pg_notify('nps_webhooks', '') FROM r LIMIT 1) "
    "SELECT (SELECT count(*) FROM r), (SELECT count(*) FROM n)";

// Queues every failed event again. Returns how many.
inline constexpr std::string_view kRequeueFailed =
    "WITH r AS (UPDATE webhooks.eventos SET estado = 'pendente', proxima_em = now(), "
    "desde = now(), tentativas = 0 WHERE estado = 'falhou' RETURNING 1), "
    "n AS (SELECT pg_notify('nps_webhooks', '') FROM r LIMIT 1) "
    "SELECT (SELECT count(*) FROM r), (SELECT count(*) FROM n)";

}  // namespace webhooks::statements
