// The form in the host's language: ?idioma= on the page and on the saves, Portuguese by default.

#include "tests/cmd/server/server_fixture.h"

namespace {

using test_support::UniqueName;

class Idiomas : public test_support::ServerSuite {
 protected:
  // A request id of a fresh product, granted through the open-request endpoint.
  std::pair<std::string, std::string> NewPedido() {
    std::string produto = UniqueName("idioma");
    auto r = Call("POST", "/api/nps/pedido",
                  R"({"produto_nome":")" + produto +
                      R"(","inquilino_codigo":"t","inquilino_nome":"T","usuario_codigo":"u",)"
                      R"("usuario_nome":"U","usuario_email":"u@example.com"})");
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string key = "\"id\":\"";
    size_t at = r.body.find(key);
    EXPECT_NE(at, std::string::npos) << r.body;
    std::string id = r.body.substr(at + key.size(), 36);
    return {produto, id};
  }
};

// Portuguese is what a page without idioma always was: the same bytes whether idioma is absent,
// Portuguese or a language the service does not have, and nothing of the other languages in it.
TEST_F(Idiomas, PortugueseIsThePageWithoutIdioma) {
  auto [produto, id] = NewPedido();
  const std::string form = "/nps/" + produto + "/" + id + "/form";
  auto plain = Call("GET", form);
  ASSERT_EQ(plain.status, 200);
  for (const char* query :
       {"?idioma=pt-BR", "?idioma=pt", "?idioma=fr", "?idioma=", "?idioma=%zz"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(Call("GET", form + query).body, plain.body);
  }
  EXPECT_NE(plain.body.find("<html lang=\"pt-BR\">"), std::string::npos);
  EXPECT_NE(plain.body.find("Em uma escala de 1 a 10"), std::string::npos);
  EXPECT_NE(plain.body.find("Até 2.000 bytes"), std::string::npos);
  EXPECT_EQ(plain.body.find("data-textos"), std::string::npos);
  EXPECT_NE(plain.body.find("data-endpoint=\"/api/nps/" + produto + "/" + id + "\""),
            std::string::npos);
}

TEST_F(Idiomas, EachLanguagesPageAndFragment) {
  auto [produto, id] = NewPedido();
  struct Case {
    const char* idioma;
    const char* html;      // the document's opening tag
    const char* pergunta;  // a part of the question
    const char* limite;
    const char* obrigado;  // the fragment's thank-you
  } cases[] = {
      {"en", "<html lang=\"en\">", "how likely are you to recommend", "Up to 2,000 bytes",
       "Thank you!"},
      {"es-MX", "<html lang=\"es\">", "recomiendes nuestro producto", "Hasta 2000 bytes",
       "¡Gracias!"},
      {"ar", "<html lang=\"ar\" dir=\"rtl\">", "ما مدى احتمال", "حتى 2,000 بايت", "شكرًا لك!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idioma);
    auto page = Call("GET", "/nps/" + produto + "/" + id + "/form?idioma=" + c.idioma);
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(c.html), std::string::npos) << page.body.substr(0, 200);
    EXPECT_NE(page.body.find(c.pergunta), std::string::npos);
    EXPECT_NE(page.body.find(c.limite), std::string::npos);
    EXPECT_NE(page.body.find("data-textos=\""), std::string::npos);
    std::string tag = std::string(c.html).substr(12, 2);
    EXPECT_NE(page.body.find("data-endpoint=\"/api/nps/" + produto + "/" + id + "?idioma=" + tag),
              std::string::npos)
        << "the saves ask for the fragment in the page's language";

    auto fragment = Call("PATCH", "/api/nps/" + produto + "/" + id + "?idioma=" + tag,
                         R"({"nota":9,"finalizar":true})", {{"HX-Request", "true"}});
    ASSERT_EQ(fragment.status, 200);
    EXPECT_NE(fragment.body.find(c.obrigado), std::string::npos) << fragment.body;
  }
  // The contract's replies stay as they are in every language.
  auto json = Call("PATCH", "/api/nps/" + produto + "/" + id + "?idioma=en", R"({"nota":0})");
  EXPECT_EQ(json.body, "{\"error\":\"nota invalida\"}\n");
}

}  // namespace
