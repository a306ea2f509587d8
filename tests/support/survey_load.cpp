/*
 * Builds the survey's open request and turns the outcomes of a load into words and counts that a
 * test can compare. Classification rests on exact reply bodies, with the grant pattern tried
 * before the table of fixed replies. The tally groups outcomes by that word, and the filter and
 * the formatter work on the tally alone.
 */
#include "tests/support/survey_load.h"

#include <regex>

#include "tests/support/http_client.h"

namespace test_support {

std::string PedidoRequest(const std::string& produto, const std::string& usuario) {
  // Both values are pasted in as they are, so they must not hold quotes, backslashes or control
  // characters, which would need JSON escaping.
  std::string body =
      R"({"produto_nome":")" + produto +
      R"(","inquilino_codigo":"t1","inquilino_nome":"Inquilino","usuario_codigo":")" + usuario +
      R"(","usuario_nome":"Usuario"})";
  return BuildRequest("POST", "/api/nps/pedido", {{"Content-Type", "application/json"}}, body);
}

std::string GrantLockId(PgTestConnection& pg, const std::string& table,
                        const std::string& inquilino, const std::string& usuario) {
  // SQL substr counts from 1, so this takes bytes 1 to 8 of the hash. The 'x' prefix makes their
  // hex digits a bit string, and the cast to bigint reads the top bit as the sign:
  // ffffffffffffffff gives -1.
  return pg
      .Value(
          "SELECT ('x' || encode(substr(sha256(convert_to($1, 'UTF8') || '\\x00'::bytea || "
          "convert_to($2, 'UTF8') || '\\x00'::bytea || convert_to($3, 'UTF8')), 1, 8), "
          "'hex'))::bit(64)::bigint",
          {table, inquilino, usuario})
      .value_or("");
}

std::optional<std::string> GrantedId(const LoadOutcome& outcome) {
  // Matches the whole body, final newline included, so a grant with an extra field or different
  // spacing is not counted as one.
  static const std::regex grant(R"re(^\{"pode_abrir":true,"id":"([0-9a-f-]{36})"\}\n$)re");
  std::smatch m;
  if (outcome.kind != LoadOutcome::Kind::kReply || outcome.status != 200 ||
      !std::regex_match(outcome.body, m, grant)) {
    return std::nullopt;
  }
  return m[1].str();
}

std::string ReplyKind(const LoadOutcome& outcome) {
  switch (outcome.kind) {
    case LoadOutcome::Kind::kNoReply:
      return "no reply";
    case LoadOutcome::Kind::kCutShort:
      return "cut short";
    case LoadOutcome::Kind::kConnectFailed:
      return "connect failed";
    case LoadOutcome::Kind::kReply:
      break;
  }
  if (GrantedId(outcome)) return "granted";
  // Keyed by status and exact body: the same text under another status is not found and falls
  // through to the "STATUS BODY" form.
  static const std::map<std::pair<int, std::string>, std::string> known = {
      {{200, "{\"pode_abrir\":false,\"motivo\":\"erro\"}\n"}, "erro"},
      {{200, "{\"pode_abrir\":false,\"motivo\":\"resposta_recente\"}\n"}, "resposta_recente"},
      {{200, "{\"pode_abrir\":false,\"motivo\":\"pedido_em_aberto\"}\n"}, "pedido_em_aberto"},
      {{400, "{\"error\":\"produto_invalido\"}\n"}, "produto_invalido"},
      {{500, "{\"error\":\"db\"}\n"}, "db"},
      {{500, "db"}, "db"},
  };
  auto it = known.find({outcome.status, outcome.body});
  if (it != known.end()) return it->second;
  return std::to_string(outcome.status) + " " + outcome.body.substr(0, 80);
}

std::map<std::string, int> Tally(const std::vector<LoadOutcome>& outcomes) {
  std::map<std::string, int> tally;
  for (const auto& o : outcomes) ++tally[ReplyKind(o)];
  return tally;
}

std::string FormatTally(const std::map<std::string, int>& tally) {
  std::string out;
  for (const auto& [kind, count] : tally) {
    if (!out.empty()) out += " ";
    out += kind + "=" + std::to_string(count);
  }
  return out;
}

std::map<std::string, int> Unexpected(const std::map<std::string, int>& tally,
                                      const std::set<std::string>& allowed) {
  std::map<std::string, int> out;
  for (const auto& [kind, count] : tally) {
    if (!allowed.contains(kind)) out[kind] = count;
  }
  return out;
}

int GrantsSince(const std::vector<LoadOutcome>& outcomes,
                std::chrono::steady_clock::time_point since) {
  int n = 0;
  // Selects by sending time, so a request sent before `since` is left out even if its grant
  // arrived afterwards.
  for (const auto& o : outcomes) n += o.sent >= since && GrantedId(o).has_value();
  return n;
}

}  // namespace test_support
