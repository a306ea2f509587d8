/*
 * Tests the loading of a directory of JSON message files, one per language, where pt-BR is
 * required and fills the gaps of the others. The fixture writes small files to a temporary
 * directory, loads them with a limit of 2000 and looks languages up by tag to inspect the prepared
 * texts. Number grouping is tested by itself, and a last test loads the message files found under
 * NPS_ROOT.
 */
#include "internal/nps/idiomas.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace nps {
namespace {

namespace fs = std::filesystem;

// A small but complete Portuguese file, and a directory of message files made from it.
constexpr const char* kPortugues = R"({
  "_idioma": {"nome": "Português", "direcao": "ltr", "numeros": "pt-BR", "milhar": ".",
              "agrupar_desde": 4},
  "pagina": {"titulo": "Pesquisa", "limite": "Até {limite} bytes", "nota_de_10": "nota {nota} de 10"},
  "formulario": {"restam": {"=1": "resta 1", "other": "restam {restam}"}, "salvo": "Salvo."},
  "kit": {"fechar": "Fechar"}
})";

class IdiomasDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() /
           ("nps-idiomas-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name) << content;
  }
  // The 2000 replaces {limite} in the page texts, grouped as each language asks. The reports of
  // missing messages are optional: a null avisos still loads.
  platform::Result<Idiomas> Load(std::vector<std::string>* avisos = nullptr) {
    return Idiomas::Load(dir_.string(), 2000, avisos);
  }
  fs::path dir_;
};

// For page messages that stay one text. It does not suit nota_de_10, which is loaded as a map of
// two parts.
std::string PaginaText(const Idioma& idioma, const char* key) {
  return std::string(idioma.Pagina.AsMap()->at(key).AsString());
}

TEST_F(IdiomasDir, MissingMessagesComeFromPortugueseAndAreReported) {
  Write("pt-BR.json", kPortugues);
  // Leaves out pagina.titulo, formulario.salvo and the whole kit section, which must give one
  // report naming three messages, not three reports.
  Write("ar.json", R"({
    "_idioma": {"nome": "العربية", "direcao": "rtl", "numeros": "ar-u-nu-latn", "milhar": ",",
                "agrupar_desde": 4},
    "pagina": {"limite": "حتى {limite} بايت", "nota_de_10": "التقييم {nota} من 10"},
    "formulario": {"restam": {"zero": "لا شيء", "other": "{restam}"}}
  })");
  std::vector<std::string> avisos;
  auto idiomas = Load(&avisos);
  ASSERT_TRUE(idiomas) << idiomas.error().message();
  ASSERT_EQ(avisos.size(), 1u);
  EXPECT_EQ(avisos[0],
            "idioma ar: messages taken from pt-BR: pagina.titulo formulario.salvo kit.fechar");

  const Idioma* ar = idiomas->Find("ar");
  ASSERT_NE(ar, nullptr);
  EXPECT_TRUE(ar->RTL);
  EXPECT_EQ(PaginaText(*ar, "titulo"), "Pesquisa") << "Portuguese fills the gap";
  EXPECT_EQ(PaginaText(*ar, "limite"), "حتى 2,000 بايت") << "the limit written the language's way";
  // The score text is cut at {nota} into what stands before and after it, and the spaces next to
  // the placeholder must survive the cut.
  const auto& nota = ar->Pagina.AsMap()->at("nota_de_10");
  EXPECT_EQ(nota.AsMap()->at("Antes").AsString(), "التقييم ");
  EXPECT_EQ(nota.AsMap()->at("Depois").AsString(), " من 10");
  // Gaps are filled by whole message, not by plural form: restam keeps the Arabic "zero" and
  // "other" and does not gain the Portuguese "=1". The page texts are not in this JSON, and
  // {restam} stays unexpanded in it. The comparison is of exact text, so the order of the keys
  // matters too.
  EXPECT_EQ(
      ar->TextosJSON,
      R"({"numeros":"ar-u-nu-latn","formulario":{"restam":{"zero":"لا شيء","other":"{restam}"},)"
      R"("salvo":"Salvo."},"kit":{"fechar":"Fechar"}})");
  EXPECT_EQ(ar->Consulta, "?idioma=ar");

  EXPECT_EQ(PaginaText(idiomas->Padrao(), "limite"), "Até 2.000 bytes");
  EXPECT_FALSE(idiomas->Padrao().RTL);
}

TEST_F(IdiomasDir, FindComparesWithoutCaseThenByPrimarySubtag) {
  Write("pt-BR.json", kPortugues);
  // The same content under another name: the tag comes from the file name, not from anything
  // inside the file.
  Write("en.json", std::string(kPortugues));
  auto idiomas = Load();
  ASSERT_TRUE(idiomas) << idiomas.error().message();
  struct Case {
    const char* pedido;
    const char* want;  // nullptr: no such language
  } cases[] = {
      {"en", "en"},       {"EN", "en"},    {"en-US", "en"}, {"pt-br", "pt-BR"}, {"pt", "pt-BR"},
      {"pt-PT", "pt-BR"}, {"fr", nullptr}, {"", nullptr},   {"e", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pedido);
    const Idioma* got = idiomas->Find(c.pedido);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->Tag, c.want);
    }
  }
}

TEST_F(IdiomasDir, BadFilesAreRefusedNamingFileAndFault) {
  struct Case {
    const char* name;
    const char* file;     // written as es.json beside a good Portuguese file
    const char* message;  // a part of the error text
  } cases[] = {
      {"not JSON", "{", "es.json"},
      {"unknown section", R"({"_idioma": {}, "paginas": {}})", "unknown section \"paginas\""},
      {"bad direction",
       R"({"_idioma": {"nome": "x", "direcao": "up", "numeros": "es", "milhar": ".", "agrupar_desde": 5}})",
       "\"direcao\" must be"},
      {"plural form in a page word",
       R"({"_idioma": {"nome": "x", "direcao": "ltr", "numeros": "es", "milhar": ".", "agrupar_desde": 5},
           "pagina": {"titulo": {"other": "x"}}})",
       "pagina: \"titulo\" must be a text"},
      {"unknown plural form",
       R"({"_idioma": {"nome": "x", "direcao": "ltr", "numeros": "es", "milhar": ".", "agrupar_desde": 5},
           "formulario": {"restam": {"several": "x", "other": "y"}}})",
       "unknown plural form \"several\""},
      {"score placeholder missing",
       R"({"_idioma": {"nome": "x", "direcao": "ltr", "numeros": "es", "milhar": ".", "agrupar_desde": 5},
           "pagina": {"nota_de_10": "de 10"}})",
       "\"nota_de_10\" must hold \"{nota}\" once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("pt-BR.json", kPortugues);
    // Opening the stream truncates the file, so nothing of the previous case remains in es.json.
    Write("es.json", c.file);
    auto idiomas = Load();
    ASSERT_FALSE(idiomas);
    EXPECT_NE(idiomas.error().message().find(c.message), std::string::npos)
        << idiomas.error().message();
    EXPECT_NE(idiomas.error().message().find("es.json"), std::string::npos);
  }
}

TEST_F(IdiomasDir, PortugueseIsRequired) {
  // Portuguese content under en.json does not count as the base language; the file must bear the
  // name pt-BR.json.
  Write("en.json", kPortugues);
  auto idiomas = Load();
  ASSERT_FALSE(idiomas);
  EXPECT_NE(idiomas.error().message().find("no pt-BR.json"), std::string::npos);
}

TEST(FormatNumber, GroupsFromTheLanguagesThreshold) {
  struct Case {
    int64_t n;
    const char* milhar;
    int desde;
    const char* want;
  } cases[] = {
      {2000, ".", 4, "2.000"},   {2000, ",", 4, "2,000"},        {2000, ".", 5, "2000"},
      {20000, ".", 5, "20.000"}, {1234567, ".", 4, "1.234.567"}, {999, ".", 1, "999"},
      {0, ".", 4, "0"},          {-1234, ".", 4, "-1.234"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatNumber(c.n, c.milhar, c.desde), c.want) << c.n;
  }
}

// The service's own message files: every language loads, and none lacks a Portuguese message.
TEST(IdiomasShipped, EveryLanguageIsComplete) {
  const char* root = std::getenv("NPS_ROOT");
  if (root == nullptr) GTEST_SKIP() << "NPS_ROOT is not set";
  std::vector<std::string> avisos;
  auto idiomas = Idiomas::Load(std::string(root) + "/web/i18n", 2000, &avisos);
  ASSERT_TRUE(idiomas) << idiomas.error().message();
  // The list is exact, order included, so adding a language to the directory means adding its tag
  // here.
  EXPECT_EQ(idiomas->Tags(), (std::vector<std::string>{"ar", "en", "es", "pt-BR"}));
  // avisos[0] is evaluated only when the expectation fails, and then the vector has an element.
  EXPECT_TRUE(avisos.empty()) << avisos[0];
}

}  // namespace
}  // namespace nps
