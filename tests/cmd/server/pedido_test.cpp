// POST /api/nps/pedido over HTTP against the real server and database.

#include <openssl/evp.h>

#include <future>
#include <regex>

#include "tests/cmd/server/server_fixture.h"

namespace {

using test_support::PgTestConnection;
using test_support::UniqueName;

// Tests send a body through Post, read the reply with GrantedId and then look at the stored rows
// through `pg_`, a connection apart from the server's. Products that get a table are named by
// UniqueName, so one test's history cannot decide another's reply.
class Pedido : public test_support::ServerSuite {
 protected:
  // A body for product `produto` with the given tenant and user codes.
  static std::string Body(const std::string& produto, const std::string& inquilino = "t1",
                          const std::string& usuario = "u1", const std::string& extra = "") {
    return R"({"produto_nome":")" + produto + R"(","inquilino_codigo":")" + inquilino +
           R"(","inquilino_nome":"Inquilino Um","usuario_codigo":")" + usuario +
           R"(","usuario_nome":"Usuario Um")" + extra + "}";
  }
  static test_support::HttpResponse Post(const std::string& body, const HeaderList& headers = {}) {
    return Call("POST", "/api/nps/pedido", body, headers);
  }
  // The pattern must match the whole body, including the closing newline, so an additional member
  // or a missing newline counts as no grant. Everything but an exact grant gives "", which lets
  // the tests use the result both as the id and as the answer to whether the request was granted.
  static std::string GrantedId(const test_support::HttpResponse& r) {
    std::smatch m;
    static const std::regex granted(R"re(^\{"pode_abrir":true,"id":"([0-9a-f-]{36})"\}\n$)re");
    if (!std::regex_match(r.body, m, granted)) return "";
    return m[1];
  }
  PgTestConnection pg_;
};

// Gives 64 lowercase hex digits for the 32 digest bytes. `buf` holds two digits and the
// terminator, and %02x keeps a leading zero: the byte 0x0a becomes "0a", not "a".
std::string Sha256Hex(const std::string& text) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned i = 0; i < n; ++i) {
    snprintf(buf, sizeof buf, "%02x", d[i]);
    out += buf;
  }
  return out;
}

// The first request leaves user u1 of tenant t1 with an open request, and the first case below
// depends on it. The refused bodies leave that state alone, so `id` can still be finished at the
// end.
TEST_F(Pedido, ExampleExchangesByteForByte) {
  std::string produto = UniqueName("Loja");
  auto first = Post(Body(produto));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.Header("Content-Type"), "application/json");
  std::string id = GrantedId(first);
  ASSERT_FALSE(id.empty()) << first.body;

  // The replies also fix the order of the checks: with only a product the first complaint is
  // inquilino_codigo, with {} it is produto_nome. A JSON null is answered like an empty object,
  // while an array is refused as json_invalido.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"the same user while the request is open", Body(produto), 200,
       "{\"pode_abrir\":false,\"motivo\":\"pedido_em_aberto\"}\n"},
      {"only the product", R"({"produto_nome":"Loja"})", 400,
       "{\"error\":\"inquilino_codigo invalido\"}\n"},
      {"an inner space in the product", Body("Loja Virtual"), 400,
       "{\"error\":\"produto_invalido\"}\n"},
      {"not JSON", "abc", 400, "{\"error\":\"json_invalido\"}\n"},
      {"an array", "[]", 400, "{\"error\":\"json_invalido\"}\n"},
      {"an empty object", "{}", 400, "{\"error\":\"produto_nome invalido\"}\n"},
      {"null", "null", 400, "{\"error\":\"produto_nome invalido\"}\n"},
      {"a bad e-mail, with the space unescaped",
       Body(produto, "t1", "u9", R"(,"usuario_email":"a b@c.d")"), 400,
       "{\"error\":\"usuario_email invalido\"}\n"},
      {"an empty user code", Body(produto, "t1", ""), 400,
       "{\"error\":\"usuario_codigo invalido\"}\n"},
      // U+0000 cannot be stored: refused as the field's error before any statement, not
      // granted and then failed at the insert.
      {"U+0000 in the user name", Body(produto, "t1", "u8", R"(,"usuario_nome":"\u0000")"), 400,
       "{\"error\":\"usuario_nome invalido\"}\n"},
      {"U+0000 inside the telephone",
       Body(produto, "t1", "u8", R"(,"usuario_telefone":"55\u00005")"), 400,
       "{\"error\":\"usuario_telefone invalido\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Post(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }

  // Another user of the same tenant is granted.
  EXPECT_FALSE(GrantedId(Post(Body(produto, "t1", "u2"))).empty());

  // After finishing, the user gets "resposta_recente".
  auto patched = Call("PATCH", "/api/nps/" + produto + "/" + id, R"({"nota":9,"finalizar":true})");
  EXPECT_EQ(patched.body, "{\"ok\":true}\n");
  // This is the same body that got "pedido_em_aberto" in the first case. The finished row no
  // longer counts as open, and its fresh answer now refuses the user.
  EXPECT_EQ(Post(Body(produto)).body, "{\"pode_abrir\":false,\"motivo\":\"resposta_recente\"}\n");
}

// The cases stand on both sides of each limit: an answer blocks at 44 days and no longer at 46, an
// open request blocks at 9 days and no longer at 11. Each one writes its rows straight into the
// table, since the route itself cannot make old ones.
TEST_F(Pedido, HistoryWindowsAndTheOrderOfTheChecks) {
  std::string produto = UniqueName("janela");
  std::string table = "nps_" + produto;
  ASSERT_FALSE(GrantedId(Post(Body(produto, "t", "seed"))).empty());  // creates the table

  struct Case {
    const char* name;
    std::string setup;  // rows for user 'u' of tenant 't'
    std::string reply;
  } cases[] = {
      {"an answer 44 days old",
       "INSERT INTO %T (inquilino_codigo, inquilino_nome, usuario_codigo, usuario_nome, status, "
       "respondido_em) "
       "VALUES ('t','T','u','U','respondido', now() - interval '44 days')",
       R"({"pode_abrir":false,"motivo":"resposta_recente"})"},
      {"an answer 46 days old",
       "INSERT INTO %T (inquilino_codigo, inquilino_nome, usuario_codigo, usuario_nome, status, "
       "respondido_em) "
       "VALUES ('t','T','u','U','respondido', now() - interval '46 days')",
       "grant"},
      {"a recent answer marked invalid",
       "INSERT INTO %T (inquilino_codigo, inquilino_nome, usuario_codigo, usuario_nome, status, "
       "respondido_em, valida) "
       "VALUES ('t','T','u','U','respondido', now() - interval '1 day', false)",
       "grant"},
      {"an open request 9 days old",
       "INSERT INTO %T (inquilino_codigo, inquilino_nome, usuario_codigo, usuario_nome, status, "
       "pedido_criado_em) "
       "VALUES ('t','T','u','U','pedido', now() - interval '9 days')",
       R"({"pode_abrir":false,"motivo":"pedido_em_aberto"})"},
      {"an open request 11 days old",
       "INSERT INTO %T (inquilino_codigo, inquilino_nome, usuario_codigo, usuario_nome, status, "
       "pedido_criado_em) "
       "VALUES ('t','T','u','U','pedido', now() - interval '11 days')",
       "grant"},
      {"a finished request is never open",
       "INSERT INTO %T (inquilino_codigo, inquilino_nome, usuario_codigo, usuario_nome, status, "
       "respondido_em) "
       "VALUES ('t','T','u','U','respondido', now() - interval '50 days')",
       "grant"},
      {"both hold: the answer decides",
       "INSERT INTO %T (inquilino_codigo, inquilino_nome, usuario_codigo, usuario_nome, status, "
       "respondido_em) "
       "VALUES ('t','T','u','U','respondido', now() - interval '2 days');"
       "INSERT INTO %T (inquilino_codigo, inquilino_nome, usuario_codigo, usuario_nome, status) "
       "VALUES ('t','T','u','U','pedido')",
       R"({"pode_abrir":false,"motivo":"resposta_recente"})"},
      {"the user code is exact",
       "INSERT INTO %T (inquilino_codigo, inquilino_nome, usuario_codigo, usuario_nome, status) "
       "VALUES ('t','T','U','U','pedido')",
       "grant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that ends in a grant leaves a new open request for the same user, which would turn
    // the next case into "pedido_em_aberto". The delete clears it, and on the first round it also
    // removes the seed row, which belongs to tenant 't' too.
    pg_.Query("DELETE FROM " + table + " WHERE inquilino_codigo = 't'");
    // Every %T is replaced, which the case with two INSERT statements needs.
    pg_.Query(std::regex_replace(c.setup, std::regex("%T"), table));
    auto r = Post(Body(produto, "t", "u"));
    // "grant" is a marker and not a reply: the id differs each time, so a grant is checked by its
    // form, and a refusal by its exact text.
    if (c.reply == "grant") {
      EXPECT_FALSE(GrantedId(r).empty()) << r.body;
    } else {
      EXPECT_EQ(r.body, c.reply + "\n");
    }
  }
}

TEST_F(Pedido, StoresNormalisedValuesAndEmptyTextsNotNull) {
  std::string produto = UniqueName("guarda");
  // The spaces around the values include U+00A0 and U+3000, so trimming only ASCII blanks would
  // fail here. The telephone is left out and the User-Agent is empty, and `origem` carries a value
  // that must not reach the row.
  auto r = Post(
      R"({"produto_nome":"  )" + produto +
          R"(  ","inquilino_codigo":" t1 ","inquilino_nome":"Tenant",)"
          R"("usuario_codigo":"u1","usuario_nome":"\u00a0Ana\u3000","usuario_email":"  Ana@Example.COM ",)"
          R"("origem":"ignored"})",
      {{"User-Agent", ""}});
  std::string id = GrantedId(r);
  ASSERT_FALSE(id.empty()) << r.body;
  // The last column compares the two times inside the database. They are equal when both come from
  // now() in one transaction, because PostgreSQL keeps now() fixed until the transaction ends.
  auto rows = pg_.Query(
      "SELECT inquilino_codigo, usuario_nome, usuario_email, usuario_telefone, user_agent, "
      "status, origem, valida, nota IS NULL, respondido_em IS NULL, "
      "pedido_criado_em = atualizado_em FROM nps_" +
          produto + " WHERE id = $1",
      {id});
  ASSERT_EQ(rows.size(), 1u);
  // The optionals keep "" apart from a null, so a missing telephone stored as NULL would not
  // match. "t" is PostgreSQL's text form of true.
  std::vector<std::optional<std::string>> want = {
      "t1", "Ana", "ana@example.com", "", "", "pedido", "widget_iframe", "t", "t", "t", "t"};
  EXPECT_EQ(rows[0], want);
}

TEST_F(Pedido, HashesTheClientAddressFromTheConnectionOrAProxyHeader) {
  std::string produto = UniqueName("ip");
  struct Case {
    const char* name;
    HeaderList headers;
    std::string hashed;  // the text whose SHA-256 is stored; empty: the empty text is stored
  } cases[] = {
      {"the connection", {}, "127.0.0.1"},
      {"X-Real-IP", {{"X-Real-IP", "203.0.113.7"}}, "203.0.113.7"},
      {"X-Forwarded-For, first entry",
       {{"X-Forwarded-For", "203.0.113.8, 10.0.0.1"}},
       "203.0.113.8"},
      {"True-Client-IP in IPv6", {{"True-Client-IP", "2001:DB8:0:0:0:0:0:1"}}, "2001:db8::1"},
      {"an IPv4-mapped address", {{"X-Real-IP", "::ffff:203.0.113.9"}}, "203.0.113.9"},
      {"an invalid chosen header keeps the connection",
       {{"True-Client-IP", "nope"}, {"X-Real-IP", "203.0.113.7"}},
       "127.0.0.1"},
  };
  // Each case asks as a new user, u0, u1 and so on. With one shared user the second case would be
  // refused for an open request and have no row to read.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = GrantedId(Post(Body(produto, "t", "u" + std::to_string(n++)), c.headers));
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(pg_.Value("SELECT ip_hash FROM nps_" + produto + " WHERE id = $1", {id}),
              Sha256Hex(c.hashed));
  }
}

TEST_F(Pedido, FailuresOfTheTableStepAndOfTheStatements) {
  std::string as_view = UniqueName("vista");
  // The view takes the name that the product's table would have, with a single column x. The
  // failure is answered as an invalid product, not with the "erro" refusal that the failing
  // statements below get.
  pg_.Query("CREATE VIEW nps_" + as_view + " AS SELECT 1 AS x");  // the table script fails on it
  EXPECT_EQ(Post(Body(as_view)).body, "{\"error\":\"produto_invalido\"}\n");

  // A history check that the server rejects: the user code column holds integers.
  std::string bad_check = UniqueName("checa");
  pg_.Query("CREATE TABLE nps_" + bad_check +
            " (id uuid PRIMARY KEY DEFAULT gen_random_uuid(), inquilino_codigo text NOT NULL, "
            "inquilino_nome text NOT NULL, usuario_codigo int, usuario_nome text NOT NULL, "
            "usuario_email text, "
            "usuario_telefone text, status text NOT NULL, pedido_criado_em timestamptz NOT NULL "
            "DEFAULT now(), "
            "respondido_em timestamptz, atualizado_em timestamptz NOT NULL DEFAULT now(), nota "
            "int, justificativa text, "
            "valida bool NOT NULL DEFAULT true, origem text NOT NULL DEFAULT 'widget_iframe', "
            "user_agent text, ip_hash text)");
  // "u1" cannot be compared with an integer column, so the check itself fails. The reply is then a
  // refusal: a history that could not be read does not become a grant.
  EXPECT_EQ(Post(Body(bad_check, "t", "u1")).body, "{\"pode_abrir\":false,\"motivo\":\"erro\"}\n");

  // Only the open-request check rejected (its time column holds text): both checks travel
  // together, yet a recent answer still decides as when the answer's check runs alone first.
  std::string bad_second = UniqueName("segunda");
  pg_.Query("CREATE TABLE nps_" + bad_second +
            " (id uuid PRIMARY KEY DEFAULT gen_random_uuid(), inquilino_codigo text NOT NULL, "
            "inquilino_nome text NOT NULL, usuario_codigo text, usuario_nome text NOT NULL, "
            "usuario_email text, usuario_telefone text, status text NOT NULL, pedido_criado_em "
            "text NOT NULL DEFAULT now()::text, respondido_em timestamptz, atualizado_em "
            "timestamptz NOT NULL DEFAULT now(), nota int, justificativa text, valida bool NOT "
            "NULL DEFAULT true, origem text NOT NULL DEFAULT 'widget_iframe', user_agent text, "
            "ip_hash text)");
  // This user has answered just now, so the first check alone settles the request, although the
  // open-request check fails on the text column.
  pg_.Query("INSERT INTO nps_" + bad_second +
            " (inquilino_codigo, inquilino_nome, usuario_codigo, usuario_nome, status, "
            "respondido_em) VALUES ('t','T','respondeu','U','respondido', now())");
  EXPECT_EQ(Post(Body(bad_second, "t", "respondeu")).body,
            "{\"pode_abrir\":false,\"motivo\":\"resposta_recente\"}\n");
  // "novo" has no answer on record, so the decision falls to the check that failed.
  EXPECT_EQ(Post(Body(bad_second, "t", "novo")).body,
            "{\"pode_abrir\":false,\"motivo\":\"erro\"}\n");

  // An insert that the server rejects.
  std::string bad_insert = UniqueName("insere");
  // This request lets the server make the normal table, so both history checks work and only the
  // later insert can fail.
  ASSERT_FALSE(GrantedId(Post(Body(bad_insert, "t", "seed"))).empty());
  // NOT VALID leaves existing rows unchecked. The seed row already holds 'Usuario Um', so without
  // it the ALTER TABLE itself would fail; new rows are still checked.
  pg_.Query("ALTER TABLE nps_" + bad_insert +
            " ADD CONSTRAINT recusa CHECK (usuario_nome <> 'Usuario Um') NOT VALID");
  EXPECT_EQ(Post(Body(bad_insert, "t", "u2")).body, "{\"pode_abrir\":false,\"motivo\":\"erro\"}\n");
}

TEST_F(Pedido, SimultaneousRequestsForOneUserGrantOnce) {
  std::string produto = UniqueName("corrida");
  // The seed is another user, so it does not block "same". With the table already there, the
  // requests compete only for the grant and not for the making of the table.
  ASSERT_FALSE(GrantedId(Post(Body(produto, "t", "seed"))).empty());  // the table exists
  std::vector<std::future<test_support::HttpResponse>> replies;
  // std::launch::async gives each request its own thread. Under the default policy the calls could
  // be deferred and run one after another in get(), with no race at all.
  for (int i = 0; i < 50; ++i)
    replies.push_back(
        std::async(std::launch::async, [&] { return Post(Body(produto, "t", "same")); }));
  int granted = 0, open = 0;
  for (auto& f : replies) {
    auto r = f.get();
    if (!GrantedId(r).empty()) ++granted;
    if (r.body == "{\"pode_abrir\":false,\"motivo\":\"pedido_em_aberto\"}\n") ++open;
  }
  // One grant and 49 refusals add up to the 50 requests, so no reply was an error or of another
  // kind. The row count below also catches a second row that no reply reported.
  EXPECT_EQ(granted, 1);
  EXPECT_EQ(open, 49);
  EXPECT_EQ(pg_.Value("SELECT count(*) FROM nps_" + produto + " WHERE usuario_codigo = 'same'"),
            "1");
}

}  // namespace
