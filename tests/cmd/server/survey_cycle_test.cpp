// The form page and the answer endpoint over HTTP against the real server and database.

#include <regex>

#include "tests/cmd/server/server_fixture.h"

namespace {

using test_support::PgTestConnection;
using test_support::UniqueName;

// Well-formed but given to no row by these tests, so a request with it gets past the uuid syntax
// and ends at a missing row. The malformed "abc" in the tables below ends in the 500 "db" reply
// instead.
const std::string kUnknownUuid = "6f1c1d57-52a3-4bcb-9d0e-2b7a1f1f0c9e";

// Open and Patch are static because they need nothing but the suite's shared server. The database
// connection is a plain member, so each test gets one of its own. Tests change state over HTTP and
// then read the product's table directly, which shows what was stored and not just what was
// replied.
class Survey : public test_support::ServerSuite {
 protected:
  // Opens a request for a fresh user of `produto` and returns its id.
  static std::string Open(const std::string& produto) {
    // Shared by every test in the process, so the users are u0, u1, u2 and so on and no two calls
    // ask for the same one. A repeated user could be refused for a recent answer, as WholeCycle
    // shows.
    static int n = 0;
    // The product is pasted in without JSON escaping, so it must hold no quotes or backslashes.
    std::string body = R"({"produto_nome":")" + produto +
                       R"(","inquilino_codigo":"t","inquilino_nome":"T","usuario_codigo":"u)" +
                       std::to_string(n++) + R"(","usuario_nome":"U"})";
    auto r = Call("POST", "/api/nps/pedido", body);
    std::smatch m;
    static const std::regex granted(R"re("id":"([0-9a-f-]{36})")re");
    // EXPECT and not ASSERT, because ASSERT needs a function returning void. After a failed search
    // the match is empty, so the caller gets "" and the test is already marked as failed.
    EXPECT_TRUE(std::regex_search(r.body, m, granted)) << r.body;
    return m.size() > 1 ? m[1].str() : "";
  }
  // Both path segments go in unescaped, which lets a case send a broken one: an empty product
  // gives "/api/nps//<id>".
  static test_support::HttpResponse Patch(const std::string& produto, const std::string& id,
                                          const std::string& body, const HeaderList& headers = {}) {
    return Call("PATCH", "/api/nps/" + produto + "/" + id, body, headers);
  }
  // Columns by index: 0 score, 1 justification, 2 status, 3 answered-at, 4 updated-at. The casts
  // to text let one type hold them all, with NULL as nullopt. A missing row gives an empty vector,
  // and callers index without checking, so they must pass the id of an existing row.
  std::vector<std::optional<std::string>> Row(const std::string& produto, const std::string& id) {
    auto rows = pg_.Query(
        "SELECT nota::text, justificativa, status, respondido_em::text, atualizado_em::text "
        "FROM nps_" +
            produto + " WHERE id = $1",
        {id});
    return rows.empty() ? std::vector<std::optional<std::string>>{} : rows[0];
  }
  PgTestConnection pg_;
};

TEST_F(Survey, FormPageRepliesInTheirOrder) {
  std::string produto = UniqueName("form");
  std::string id = Open(produto);
  // No request is opened for this name. The GET in the last case is the sole request that mentions
  // it, so the table looked up at the end was created by a form read that itself replied 404.
  std::string never_seen = UniqueName("novo");
  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string body;  // exact for plain replies; empty for the page
  } cases[] = {
      {"a product that does not normalise", "/nps/Loja%20Virtual/" + id + "/form", 400,
       "produto invalido"},
      {"an id that is not a uuid", "/nps/" + produto + "/abc/form", 500, "db"},
      {"an unknown uuid", "/nps/" + produto + "/" + kUnknownUuid + "/form", 404, "nao encontrado"},
      {"a never-seen product", "/nps/" + never_seen + "/" + kUnknownUuid + "/form", 404,
       "nao encontrado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gzip is offered on purpose: the short plain-text replies must come back uncompressed even to
    // a client that accepts it.
    auto r = Call("GET", c.path, "", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(r.Header("Content-Encoding"));
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  }
  // The never-seen product now has its table and both indexes.
  EXPECT_EQ(pg_.Value("SELECT count(*) FROM pg_indexes WHERE tablename = 'nps_" + never_seen + "'"),
            "3");
}

TEST_F(Survey, FormPageRendersTheStoredRequest) {
  std::string produto = UniqueName("pagina");
  std::string id = Open(produto);
  // Written straight to the table, so the markup reaches the page without passing through the
  // answer endpoint and the test rests on the page's own escaping.
  pg_.Query("UPDATE nps_" + produto + " SET justificativa = $1, nota = 7 WHERE id = $2",
            {"<script>alert(1)</script> & \"aspas\"", id});

  // The path carries the id in capitals while the stored one came in lower case; the page must
  // still be found. The cast to unsigned char is needed because toupper is undefined for negative
  // values.
  std::string upper_id = id;
  for (auto& ch : upper_id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto r = Call("GET", "/nps/" + produto + "/" + upper_id + "/form");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  // The two searches work as a pair: the raw tag must be absent and the escaped one present. The
  // first alone would also pass if the page dropped the text.
  EXPECT_EQ(r.body.find("<script>alert(1)</script>"), std::string::npos);
  EXPECT_NE(r.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(produto), std::string::npos);

  auto gz = Call("GET", "/nps/" + produto + "/" + id + "/form", "", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz.Header("Content-Encoding"), "gzip");
  auto plain = test_support::Gunzip(gz.body);
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->find("&lt;script&gt;"), std::string::npos);
}

// One row is taken through successive partial saves, so each step depends on those before it and
// the order matters.
TEST_F(Survey, AnswerStateTable) {
  std::string produto = UniqueName("resposta");
  std::string id = Open(produto);

  EXPECT_EQ(Patch(produto, id, R"({"nota":8})").body, "{\"ok\":true}\n");
  auto row = Row(produto, id);
  EXPECT_EQ(row[0], "8");
  EXPECT_EQ(row[1], std::nullopt);
  EXPECT_EQ(row[2], "pedido");
  EXPECT_EQ(row[3], std::nullopt);

  // Inside the raw string \n is a JSON escape, so the server receives a real line break. Blanks at
  // both ends go, while the double space between the words stays.
  EXPECT_EQ(Patch(produto, id, R"({"justificativa":"  bom  produto \n"})").status, 200);
  EXPECT_EQ(Row(produto, id)[1], "bom  produto");
  EXPECT_EQ(Patch(produto, id, R"({"justificativa":"   "})").status, 200);
  EXPECT_EQ(Row(produto, id)[1], "");  // a present, empty text: not NULL

  EXPECT_EQ(Patch(produto, id, R"({"finalizar":true})").body, "{\"ok\":true}\n");
  auto finished = Row(produto, id);
  EXPECT_EQ(finished[2], "respondido");
  // Without this check the next comparison would also pass with both times NULL.
  ASSERT_TRUE(finished[3]);
  EXPECT_EQ(finished[3], finished[4]);  // the first finish: answered-at and updated-at agree

  EXPECT_EQ(Patch(produto, id, R"({"finalizar":true})").status, 200);
  // A false finalizar beside a score saves the score and does not reopen the answer: the status
  // stays "respondido".
  EXPECT_EQ(Patch(produto, id, R"({"nota":3,"finalizar":false})").status, 200);
  auto later = Row(produto, id);
  EXPECT_EQ(later[0], "3");
  EXPECT_EQ(later[2], "respondido");
  EXPECT_EQ(later[3], finished[3]);  // the first finish wins
  EXPECT_NE(later[4], finished[4]);  // updated-at moves on
}

// Cases with two faults fix which check wins: "a.b" with a body that is not JSON is reported as a
// bad product, and a score of 11 with a 2001-character justification as a bad score. For an
// unknown uuid the JSON reply is still ok, while the fragment, which has to show saved values,
// fails with a plain "db".
TEST_F(Survey, AnswerRepliesInTheirOrder) {
  std::string produto = UniqueName("falhas");
  std::string id = Open(produto);
  struct Case {
    const char* name;
    std::string produto, id, body;
    HeaderList headers;
    int status;
    std::string reply;
    std::optional<std::string> content_type;
  } cases[] = {
      {"bad product before a bad body",
       "a.b",
       id,
       "not json",
       {},
       400,
       "{\"error\":\"produto_invalido\"}\n",
       "application/json"},
      {"empty product segment",
       "",
       id,
       R"({"nota":5})",
       {},
       400,
       "{\"error\":\"produto_invalido\"}\n",
       "application/json"},
      {"empty body",
       produto,
       id,
       "",
       {},
       400,
       "{\"error\":\"json_invalido\"}\n",
       "application/json"},
      {"a string score",
       produto,
       id,
       R"({"nota":"5"})",
       {},
       400,
       "{\"error\":\"json_invalido\"}\n",
       "application/json"},
      {"score out of range first",
       produto,
       id,
       R"({"nota":11,"justificativa":")" + std::string(2001, 'x') + "\"}",
       {},
       400,
       "{\"error\":\"nota invalida\"}\n",
       "application/json"},
      {"too long a justification",
       produto,
       id,
       R"({"justificativa":")" + std::string(2001, 'x') + "\"}",
       {},
       400,
       "{\"error\":\"justificativa muito longa\"}\n",
       "application/json"},
      {"U+0000 in the justification",
       produto,
       id,
       R"({"justificativa":"a\u0000b"})",
       {},
       400,
       "{\"error\":\"justificativa invalida\"}\n",
       "application/json"},
      {"nothing: {}",
       produto,
       id,
       "{}",
       {},
       400,
       "{\"error\":\"nada_para_atualizar\"}\n",
       "application/json"},
      {"nothing: finalizar false",
       produto,
       id,
       R"({"finalizar":false})",
       {},
       400,
       "{\"error\":\"nada_para_atualizar\"}\n",
       "application/json"},
      {"nothing: null score",
       produto,
       id,
       R"({"nota":null})",
       {},
       400,
       "{\"error\":\"nada_para_atualizar\"}\n",
       "application/json"},
      {"nothing: null",
       produto,
       id,
       "null",
       {},
       400,
       "{\"error\":\"nada_para_atualizar\"}\n",
       "application/json"},
      {"not a uuid",
       produto,
       "abc",
       R"({"nota":5})",
       {},
       500,
       "{\"error\":\"db\"}\n",
       "application/json"},
      {"not a uuid, fragment asked",
       produto,
       "abc",
       R"({"nota":5})",
       {{"HX-Request", "true"}},
       500,
       "{\"error\":\"db\"}\n",
       "application/json"},
      {"unknown uuid",
       produto,
       kUnknownUuid,
       R"({"nota":5})",
       {},
       200,
       "{\"ok\":true}\n",
       "application/json"},
      {"unknown uuid, fragment asked",
       produto,
       kUnknownUuid,
       R"({"nota":5})",
       {{"HX-Request", "true"}},
       500,
       "db",
       "text/plain; charset=utf-8"},
      {"HX-Request True is not true",
       produto,
       id,
       R"({"nota":5})",
       {{"HX-Request", "True"}},
       200,
       "{\"ok\":true}\n",
       "application/json"},
  };
  // All cases run against the same product and row. The last is the one accepted save addressed to
  // that row, and it supplies the 5 checked after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Patch(c.produto, c.id, c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(r.Header("Content-Type"), c.content_type);
  }
  EXPECT_EQ(Row(produto, id)[0], "5");  // only the valid saves reached the row
}

// The product name has a capital letter and is accepted, unlike the name with a space in the form
// page test.
TEST_F(Survey, FragmentShowsTheSavedValues) {
  std::string produto = UniqueName("Fragmento");
  std::string id = Open(produto);
  auto r =
      Patch(produto, id, R"({"nota":6,"justificativa":"<b>ok</b>"})", {{"HX-Request", "true"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("&lt;b&gt;ok&lt;/b&gt;"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("<b>ok</b>"), std::string::npos);
}

// The page holds one user's answer and its address holds the request's id: no caching, no
// referrer, no sniffing, and the page's content security policy as a header too (the same as its
// meta tag). Nothing restricts framing: any host page may embed the form.
TEST_F(Survey, FormPageAndFragmentCarryTheSecurityHeaders) {
  std::string produto = UniqueName("cabecalhos");
  std::string id = Open(produto);
  // The replies are fetched while the array is being built, in the order written: the page first,
  // then the fragment from a save. The loop below sends nothing.
  struct Case {
    const char* name;
    test_support::HttpResponse reply;
  } cases[] = {
      {"page", Call("GET", "/nps/" + produto + "/" + id + "/form")},
      {"fragment", Patch(produto, id, R"({"nota":8})", {{"HX-Request", "true"}})},
  };
  const std::string policy =
      "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; base-uri "
      "'none'; form-action 'none'";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reply.status, 200);
    EXPECT_EQ(c.reply.Header("Content-Security-Policy"), policy);
    EXPECT_EQ(c.reply.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(c.reply.Header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(c.reply.Header("Cache-Control"), "no-store");
    EXPECT_EQ(c.reply.Header("X-Frame-Options"), std::nullopt);
    // Counted separately because a policy sent twice could still satisfy the comparison above.
    EXPECT_EQ(c.reply.HeaderValues("Content-Security-Policy").size(), 1u);
  }
  // Searched as exact text, so the tag's attribute order and the policy's unescaped single quotes
  // must stay as they are here.
  EXPECT_NE(cases[0].reply.body.find("<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                                     policy + "\">"),
            std::string::npos)
      << "the page's meta tag and the header disagree";
  // The JSON answer is no page: it keeps its usual headers.
  EXPECT_EQ(Patch(produto, id, R"({"nota":9})").Header("Content-Security-Policy"), std::nullopt);
}

// Open is not used because it picks a new user on every call. Here the same body must be sent
// twice, so that the second request comes from the user who has just answered.
TEST_F(Survey, WholeCycle) {
  std::string produto = UniqueName("ciclo");
  std::string body =
      R"({"produto_nome":")" + produto +
      R"(","inquilino_codigo":"t","inquilino_nome":"T","usuario_codigo":"u","usuario_nome":"U"})";
  auto granted = Call("POST", "/api/nps/pedido", body);
  std::smatch m;
  // The match holds iterators into granted.body, so the reply must stay alive in a named variable
  // until the id is copied out.
  ASSERT_TRUE(std::regex_search(granted.body, m, std::regex(R"re("id":"([0-9a-f-]{36})")re")));
  std::string id = m[1];
  EXPECT_EQ(Call("GET", "/nps/" + produto + "/" + id + "/form").status, 200);
  EXPECT_EQ(Patch(produto, id, R"({"nota":10})").status, 200);
  EXPECT_EQ(Patch(produto, id, R"({"justificativa":"excelente"})").status, 200);
  EXPECT_EQ(Patch(produto, id, R"({"finalizar":true})").status, 200);
  // Identical to the first request, but now refused: the finished answer counts as recent for this
  // user.
  EXPECT_EQ(Call("POST", "/api/nps/pedido", body).body,
            "{\"pode_abrir\":false,\"motivo\":\"resposta_recente\"}\n");
}

}  // namespace
