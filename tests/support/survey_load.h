// Survey-specific pieces for load and fault tests against the real server process: the open
// request body, the kinds of reply a client can get, and the tally of a load's outcomes.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/load_loop.h"
#include "tests/support/pg.h"

namespace test_support {

// The bytes of POST /api/nps/pedido for one user of tenant "t1" of `produto`.
std::string PedidoRequest(const std::string& produto, const std::string& usuario);

// The advisory lock id the service takes for (table, tenant, user), computed here by the server
// from its documented derivation: the first 8 bytes of the SHA-256 of the three parts separated
// by NUL, as a signed big-endian integer.
std::string GrantLockId(PgTestConnection& pg, const std::string& table,
                        const std::string& inquilino, const std::string& usuario);

// One word for what a client got:
//   "granted"            200 {"pode_abrir":true,"id":...}
//   "erro"               200 {"pode_abrir":false,"motivo":"erro"}
//   "resposta_recente", "pedido_em_aberto"   the other two refusals
//   "produto_invalido"   400 {"error":"produto_invalido"}
//   "db"                 500 {"error":"db"} (JSON) or 500 "db" (plain)
//   "no reply", "cut short", "connect failed"
//   otherwise "STATUS BODY", so an unexpected reply shows itself in a failure message.
std::string ReplyKind(const LoadOutcome& outcome);

// The id of a grant, or nullopt.
std::optional<std::string> GrantedId(const LoadOutcome& outcome);

std::map<std::string, int> Tally(const std::vector<LoadOutcome>& outcomes);
// "granted=120 erro=3 produto_invalido=40", in key order.
std::string FormatTally(const std::map<std::string, int>& tally);

// The kinds outside `allowed`, with their counts.
std::map<std::string, int> Unexpected(const std::map<std::string, int>& tally,
                                      const std::set<std::string>& allowed);

// How many grants among the outcomes that were sent at or after `since`.
int GrantsSince(const std::vector<LoadOutcome>& outcomes,
                std::chrono::steady_clock::time_point since);

}  // namespace test_support
