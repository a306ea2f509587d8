// The endpoint file: what it accepts, and that every refusal names the fault without quoting a
// secret.
#include "internal/webhooks/config.h"

#include <gtest/gtest.h>

namespace webhooks {
namespace {

// "segredo" of 24 bytes, as receivers generate them.
constexpr const char* kSecret = "whgxl_GkQU2h4JPWokZwrDPK2CPUAMx9UaZoTo";
constexpr const char* kOtherSecret = "whlzq_f4StcaWikh8aa1PuONTzZHFaoDGjIH0=";

// "segredo" may be a single string or a list of two, and both forms end up in the same Segredos
// vector.
TEST(WebhookConfigTest, ReadsEndpointsWithTheirSubscriptions) {
  auto cfg = ParseConfig(std::string(R"([
    {"url": "https://crm.example.com/nps", "segredo": ")") +
                         kSecret + R"(",
     "eventos": ["resposta.finalizada"], "produtos": ["Loja", "meu-app"]},
    {"url": "http://127.0.0.1:9000/", "segredo": [")" +
                         kSecret + R"(", ")" + kOtherSecret +
                         R"("], "eventos": ["resposta.finalizada", "resposta.alterada"]}
  ])");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  ASSERT_EQ(cfg->Endpoints.size(), 2u);
  EXPECT_EQ(cfg->Endpoints[0].Segredos.size(), 1u);
  // Secrets are kept decoded, without the prefix: 32 base64 characters make 32 * 3 / 4 = 24 bytes.
  EXPECT_EQ(cfg->Endpoints[0].Segredos[0].size(), 24u);
  EXPECT_EQ(cfg->Endpoints[1].Segredos.size(), 2u);

  struct Case {
    std::string_view evento, produto;
    std::vector<std::string> destinos;
  };
  // An endpoint is chosen when both its events and its products match, and one without "produtos"
  // takes every product. Product names are compared in a normalized form: "Loja" in the file
  // matches "loja", and "meu-app" matches "meu_app". The URLs come back in file order.
  const Case cases[] = {
      {kRespostaFinalizada, "loja", {"https://crm.example.com/nps", "http://127.0.0.1:9000/"}},
      {kRespostaFinalizada, "meu_app", {"https://crm.example.com/nps", "http://127.0.0.1:9000/"}},
      {kRespostaFinalizada, "outro", {"http://127.0.0.1:9000/"}},
      {kRespostaAlterada, "loja", {"http://127.0.0.1:9000/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.evento) + " " + std::string(c.produto));
    EXPECT_EQ(cfg->Destinos(c.evento, c.produto), c.destinos);
  }
}

TEST(WebhookConfigTest, AnEmptyListOrPathConfiguresNothing) {
  auto listed = ParseConfig(" [ ] ");
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
  // An empty path means no file was configured, so the result is an empty configuration and not a
  // failure to open one.
  auto unset = LoadConfig("");
  ASSERT_TRUE(unset.has_value());
  EXPECT_TRUE(unset->empty());
}

TEST(WebhookConfigTest, RefusesABadFileNamingWhatIsWrong) {
  const std::string secret = kSecret;
  auto entry = [&](const std::string& members) { return "[{" + members + "}]"; };
  // Ends in a comma because a "segredo" member has to follow; used alone it would make the JSON
  // invalid and hide the fault under test.
  const std::string base = R"("url": "https://h/", "eventos": ["resposta.finalizada"], )";
  struct Case {
    std::string name, text, expected;
  };
  // Apart from the first two rows, the text is well-formed JSON with one fault, so the refusal can
  // be tied to it. The expected text is only a fragment of the message. Endpoints are numbered
  // from 1, and a repeated URL is blamed on the second entry.
  const Case cases[] = {
      {"not JSON", "[{", "not valid JSON"},
      {"not a list", R"({"url": "x"})", "must be a list"},
      {"unknown member", entry(base + R"("segredo": ")" + secret + R"(", "secret": 1)"),
       R"(endpoint 1: unknown member "secret")"},
      {"missing secret", entry(R"("url": "https://h/", "eventos": ["resposta.finalizada"])"),
       R"("segredo" is missing)"},
      {"scheme",
       entry(R"("url": "ftp://h/", "eventos": ["resposta.finalizada"], "segredo": ")" + secret +
             "\""),
       R"(endpoint 1 "url": scheme "ftp")"},
      {"secret without prefix", entry(base + R"("segredo": "c2VncmVkbw==")"),
       R"("segredo": not in the whsec_<base64> form)"},
      {"secret not base64", entry(base + R"("segredo": "whsec_!!!!")"), "whsec_<base64>"},
      {"three secrets",
       entry(base + R"("segredo": [")" + secret + R"(", ")" + secret + R"(", ")" + secret +
             R"("])"),
       "one secret or a list of two"},
      {"unknown event",
       entry(R"("url": "https://h/", "eventos": ["resposta.criada"], "segredo": ")" + secret +
             "\""),
       R"(unknown event "resposta.criada")"},
      {"bad product", entry(base + R"("segredo": ")" + secret + R"(", "produtos": ["a b"])"),
       "produto invalido"},
      {"same url twice",
       "[{" + base + R"("segredo": ")" + secret + "\"},{" + base + R"("segredo": ")" + secret +
           "\"}]",
       "endpoint 2 \"url\": the same URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = ParseConfig(c.text);
    // Has to stop the test here, since error() may only be read when there is no value.
    ASSERT_FALSE(cfg.has_value());
    EXPECT_NE(cfg.error().message().find(c.expected), std::string::npos) << cfg.error().message();
    // These two fragments come from the secrets used in the table, the second from the row without
    // a prefix. A malformed secret must stay out of the message too, as it may be a real one typed
    // wrongly.
    EXPECT_EQ(cfg.error().message().find("MfKQ9r8GKYqrTwjUPD8"), std::string::npos);
    EXPECT_EQ(cfg.error().message().find("c2VncmVkbw"), std::string::npos);
  }
}

}  // namespace
}  // namespace webhooks
