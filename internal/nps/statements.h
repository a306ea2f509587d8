// The store's statements: everything the service runs on survey rows. "{table}" stands for the
// product's table (db::WithTable) and $n for the values, which always travel as parameters. The
// benchmarks' database limit runs these same texts (bench/pgbench, written from them).
#pragma once

#include <string_view>

namespace nps::statements {

// $1 tenant code, $2 user code; a row means yes.
inline constexpr std::string_view kHasRespostaValidaRecente =
    "SELECT 1 FROM {table} WHERE inquilino_codigo=$1 AND usuario_codigo=$2 AND status='respondido' "
    "AND valida=true AND respondido_em >= now() - interval '45 days' LIMIT 1";

// $1 tenant code, $2 user code; a row means yes.
inline constexpr std::string_view kHasPedidoEmAbertoRecente =
    "SELECT 1 FROM {table} WHERE inquilino_codigo=$1 AND usuario_codigo=$2 AND status='pedido' "
    "AND pedido_criado_em >= now() - interval '10 days' LIMIT 1";

// $1..$6 the tenant and user fields in this order: code, name, user code, name, e-mail,
// telephone; $7 the user agent, $8 the address hash. Returns the new id.
inline constexpr std::string_view kCreatePedido =
    "INSERT INTO {table} ( inquilino_codigo, inquilino_nome, usuario_codigo, usuario_nome, "
    "usuario_email, usuario_telefone, status, origem, user_agent, ip_hash ) "
    "VALUES ($1,$2,$3,$4,$5,$6,'pedido','widget_iframe',$7,$8) RETURNING id";

// $1 a grant lock id (GrantLockId) as decimal text. Waits until no other transaction holds that
// lock, then holds it until this transaction ends (commit, rollback or the session's end).
inline constexpr std::string_view kLockGrant = "SELECT pg_advisory_xact_lock($1::bigint)";

// $1 a table name, $2 the product tables' prefix (db::ProductTable::kPrefix). Whether that table
// exists, and how many product tables there are, in the schema where the table script creates
// them (the first of the search path).
inline constexpr std::string_view kProductTableCensus =
    "SELECT EXISTS (SELECT 1 FROM pg_tables WHERE schemaname = current_schema() AND tablename = "
    "$1), (SELECT count(*) FROM pg_tables WHERE schemaname = current_schema() AND "
    "starts_with(tablename, $2))";

// $1 the id.
inline constexpr std::string_view kGetRegistro =
    "SELECT id, status, nota, justificativa, pedido_criado_em, respondido_em FROM {table} WHERE "
    "id=$1";

// $1 the id, $2 the score or NULL, $3 the justification or NULL, $4 finalizar.
inline constexpr std::string_view kPatchRegistro =
    "UPDATE {table} SET nota = COALESCE($2, nota), justificativa = COALESCE($3, justificativa), "
    "status = CASE WHEN $4 THEN 'respondido' ELSE status END, "
    "respondido_em = CASE WHEN $4 THEN COALESCE(respondido_em, now()) ELSE respondido_em END, "
    "atualizado_em = now() WHERE id=$1";

}  // namespace nps::statements
