// The preview routes: the real form page and fragments, with nothing sent to the database.

#include "tests/cmd/server/server_fixture.h"

namespace {

using test_support::PgTestConnection;
using test_support::UniqueName;

// Patch sends saves to the preview route, and TableExists asks the database directly whether a
// product got its nps_ table. Together they check what the routes answer and that they leave
// nothing behind.
class Previa : public test_support::ServerSuite {
 protected:
  static test_support::HttpResponse Patch(const std::string& produto, const std::string& body,
                                          const HeaderList& headers = {}) {
    return Call("PATCH", "/api/nps/" + produto + "/previa", body, headers);
  }
  bool TableExists(const std::string& produto) {
    return pg_.Value("SELECT count(*) FROM pg_tables WHERE tablename = 'nps_" + produto + "'") !=
           "0";
  }
  PgTestConnection pg_;
};

TEST_F(Previa, PageAndSavesWorkAndNoTableIsMade) {
  std::string produto = UniqueName("previa");
  auto page = Call("GET", "/nps/" + produto + "/previa/form");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  // The form's save address must be the preview's own route, the one Patch calls, or a save made
  // from the page would go to the real one.
  EXPECT_NE(page.body.find("data-endpoint=\"/api/nps/" + produto + "/previa\""), std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("data-previa=\"true\""), std::string::npos);
  EXPECT_NE(page.body.find("id=\"nps-previa\""), std::string::npos) << "the page says so";
  EXPECT_NE(page.body.find("data-status=\"pedido\""), std::string::npos);

  // The fragment shows what the body holds, trimmed and checked as a real save is.
  auto fragment = Patch(produto, R"({"nota":8,"justificativa":"  bom  ","finalizar":true})",
                        {{"HX-Request", "true"}});
  EXPECT_EQ(fragment.status, 200);
  EXPECT_EQ(fragment.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(fragment.body.find("data-status=\"respondido\" data-nota=\"8\""), std::string::npos)
      << fragment.body;
  // The tag characters on both sides prove the trimming: with the blanks of "  bom  " kept,
  // ">bom</p>" would not be found.
  EXPECT_NE(fragment.body.find(">bom</p>"), std::string::npos) << fragment.body;
  // Without "finalizar" the state is "pedido" again, although the save before it was finished:
  // each fragment is built from its own body, not from an earlier save.
  auto open = Patch(produto, R"({"nota":3})", {{"HX-Request", "true"}});
  EXPECT_NE(open.body.find("data-status=\"pedido\" data-nota=\"3\""), std::string::npos);
  // The same body without HX-Request gets JSON, so it is that header that selects the fragment.
  EXPECT_EQ(Patch(produto, R"({"nota":3})").body, "{\"ok\":true}\n");

  EXPECT_FALSE(TableExists(produto)) << "a preview made the product's table";
}

TEST_F(Previa, RepliesInTheirOrder) {
  std::string produto = UniqueName("previa_erros");
  // The first case is wrong in both product and body, which shows that the product is checked
  // first. The text of 2001 characters is one over the limit of 2000 that the page renders.
  // HX-Request is sent each time, yet errors stay JSON.
  struct Case {
    const char* name;
    std::string produto, body;
    int status;
    std::string reply;
  } cases[] = {
      {"bad product before a bad body", "a.b", "not json", 400,
       "{\"error\":\"produto_invalido\"}\n"},
      {"not json", produto, "not json", 400, "{\"error\":\"json_invalido\"}\n"},
      {"score out of range", produto, R"({"nota":0})", 400, "{\"error\":\"nota invalida\"}\n"},
      {"too long a justification", produto,
       R"({"justificativa":")" + std::string(2001, 'x') + "\"}", 400,
       "{\"error\":\"justificativa muito longa\"}\n"},
      {"nothing", produto, "{}", 400, "{\"error\":\"nada_para_atualizar\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Patch(c.produto, c.body, {{"HX-Request", "true"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  // %20 decodes to an inner space, which a product name may not hold. The page route answers in
  // plain text, unlike the JSON of the saves.
  auto bad = Call("GET", "/nps/Loja%20Virtual/previa/form");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "produto invalido");
  EXPECT_FALSE(TableExists(produto));
}

// The page links its style and script at addresses that serve those very files, and renders the
// server's text limit, so the page and the check never disagree.
TEST_F(Previa, PageLinksTheCurrentFilesAndTheLimit) {
  auto page = Call("GET", "/nps/loja/previa/form");
  EXPECT_NE(page.body.find("data-limite=\"2000\""), std::string::npos);
  for (const std::string file : {"form.css", "form.js"}) {
    SCOPED_TRACE(file);
    size_t at = page.body.find("/static/nps/" + file + "?v=");
    // This must stop the test, because substr throws when it is given npos as its start.
    ASSERT_NE(at, std::string::npos);
    // Takes the address up to the closing quote of the attribute, with its ?v= part, so the
    // request is the one a browser would make.
    std::string href = page.body.substr(at, page.body.find('"', at) - at);
    auto served = Call("GET", href);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, Call("GET", "/static/nps/" + file).body);
    // Two empty or short error bodies would also be equal, so the size shows that a real file was
    // served.
    EXPECT_GT(served.body.size(), 1000u);
  }
}

}  // namespace
