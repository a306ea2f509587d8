// The dashboard's pure parts: numbers as Brazilians write them, filters, sessions, the limiter.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "internal/painel/coverage.h"
#include "internal/painel/filters.h"
#include "internal/painel/format.h"
#include "internal/painel/rate_limit.h"
#include "internal/painel/session.h"
#include "internal/painel/views.h"

namespace painel {
namespace {

using std::chrono::year_month_day;
using namespace std::chrono_literals;

// The one-decimal functions take whole tenths, so 452 stands for 45.2 and the expected text needs
// no floating point.
TEST(Format, WritesNumbersTheBrazilianWay) {
  EXPECT_EQ(FormatInteiro(0), "0");
  EXPECT_EQ(FormatInteiro(999), "999");
  EXPECT_EQ(FormatInteiro(1234), "1.234");
  EXPECT_EQ(FormatInteiro(1000000), "1.000.000");
  EXPECT_EQ(FormatInteiro(-12345), "-12.345");
  EXPECT_EQ(FormatDecimo(452), "45,2");
  // Dividing -5 by 10 in integers gives 0 and loses the sign, so the minus has to be written
  // separately.
  EXPECT_EQ(FormatDecimo(-5), "-0,5");
  EXPECT_EQ(FormatDecimo(12340), "1.234,0");
  EXPECT_EQ(FormatPercentual(452), "45,2 %");
  EXPECT_EQ(FormatPercentual(std::nullopt), "—");
  EXPECT_EQ(FormatNps(std::nullopt), "—");
  EXPECT_EQ(FormatData("2024-03-05"), "05/03/2024");
}

TEST(Filtro, ReadsTheQueryStringAndRefusesWithAMessage) {
  // The pairs have to be split at & before the escapes are decoded; otherwise the %26 inside the
  // tenant would end its value early. A plus sign reads as a space.
  auto f = ParseFiltro("periodo=7d&inquilino=Acme+%26+Co&categoria=detrator&nota=3&q=100%25");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->dias, 7);
  EXPECT_EQ(f->inquilino, "Acme & Co");
  EXPECT_EQ(f->categoria, Categoria::kDetrator);
  EXPECT_EQ(f->nota, 3);
  EXPECT_EQ(f->texto, "100%");
  // Writing the query has to escape again what parsing decoded: a bare & in "Acme & Co" would cut
  // the tenant short on the second read.
  auto again = ParseFiltro(FiltroQuery(*f));
  ASSERT_TRUE(again);
  EXPECT_EQ(FiltroQuery(*again), FiltroQuery(*f)) << "links carry the same filters";

  // The refusals cover an unlisted period, a start without an end, month 13, a reversed range, a
  // grade below the scale, letters after a number, unknown names, and an escape that is not
  // hexadecimal.
  for (const char* bad : {"periodo=1d", "de=2024-01-01", "de=2024-13-01&ate=2024-12-01",
                          "de=2024-02-02&ate=2024-02-01", "nota=0", "nota=10a", "categoria=x",
                          "ordem=valor", "q=%G1"}) {
    EXPECT_FALSE(ParseFiltro(bad)) << bad;
  }
  EXPECT_TRUE(ParseFiltro(""));
  EXPECT_TRUE(ParseFiltro("periodo=&nota=")) << "empty fields are no filter";
}

TEST(Filtro, ResolvesThePeriodFromTheDatabaseDate) {
  const year_month_day hoje{std::chrono::year(2024), std::chrono::month(3), std::chrono::day(31)};
  const year_month_day primeiro{std::chrono::year(2022), std::chrono::month(1),
                                std::chrono::day(9)};
  struct Case {
    std::string query, de, ate;
    bool mensal;
  };
  // Both ends count, so a period of n days starts n - 1 days before hoje: 7d gives March 31 - 6 =
  // March 25. An explicit end after hoje is kept as given.
  const Case cases[] = {
      {"", "2024-03-02", "2024-03-31", false},  // 30 days, today included
      {"periodo=7d", "2024-03-25", "2024-03-31", false},
      {"periodo=90d", "2024-01-02", "2024-03-31", false},
      {"periodo=365d", "2023-04-02", "2024-03-31", true},
      {"periodo=tudo", "2022-01-09", "2024-03-31", true},
      {"de=2024-01-01&ate=2024-04-30", "2024-01-01", "2024-04-30", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Periodo p = ResolvePeriodo(*ParseFiltro(c.query), hoje, primeiro);
    EXPECT_EQ(p.de, c.de);
    EXPECT_EQ(p.ate, c.ate);
  }
  // January 1 to April 30 is 31 + 29 + 31 + 30 = 121 days, one over the limit; ending on April 29
  // makes exactly 120, which is not yet monthly.
  EXPECT_TRUE(ResolvePeriodo(*ParseFiltro("de=2024-01-01&ate=2024-04-30"), hoje, primeiro).mensal)
      << "over 120 days the trend goes by month";
  EXPECT_FALSE(ResolvePeriodo(*ParseFiltro("de=2024-01-01&ate=2024-04-29"), hoje, primeiro).mensal);
  EXPECT_EQ(ResolvePeriodo(*ParseFiltro("periodo=tudo"), hoje, std::nullopt).de, "2024-03-31")
      << "a product without requests yet";
}

TEST(Cobertura, TakesOnlyWholeReadyMonthsThatEndedBeforeToday) {
  const year_month_day hoje{std::chrono::year(2024), std::chrono::month(5), std::chrono::day(15)};
  const std::set<std::string> prontos = {"2024-01-01", "2024-02-01", "2024-04-01", "2024-05-01"};
  struct Case {
    std::string name, de, ate;
    std::vector<std::string> meses;
    std::vector<Trecho> trechos;
  };
  // In the first row January is ready but only partly asked for, so its days 15 to 31 become a
  // stretch to read live. In the last row November 20 to December 31 stays a single stretch:
  // neighbouring days that no ready month covers are joined across the month boundary.
  const Case cases[] = {
      {"ends of partial months read live",
       "2024-01-15",
       "2024-03-10",
       {"2024-02-01"},
       {{"2024-01-15", "2024-01-31"}, {"2024-03-01", "2024-03-10"}}},
      {"a month not ready between two that are",
       "2024-01-01",
       "2024-04-30",
       {"2024-01-01", "2024-02-01", "2024-04-01"},
       {{"2024-03-01", "2024-03-31"}}},
      {"the running month is live even when marked ready",
       "2024-04-01",
       "2024-05-15",
       {"2024-04-01"},
       {{"2024-05-01", "2024-05-15"}}},
      {"a leap February whole", "2024-02-01", "2024-02-29", {"2024-02-01"}, {}},
      {"one day", "2024-02-10", "2024-02-10", {}, {{"2024-02-10", "2024-02-10"}}},
      {"nothing ready", "2023-11-20", "2023-12-31", {}, {{"2023-11-20", "2023-12-31"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cobertura got = Cobrir(Periodo{c.de, c.ate, false}, prontos, hoje);
    EXPECT_EQ(got.meses, c.meses);
    EXPECT_EQ(got.trechos, c.trechos);
  }
}

// A point carries the start of its week or month, which can lie before the period: January 10
// belongs to the week of Monday, January 8. January 29 is itself a Monday, so the last day opens a
// fourth point.
TEST(Cobertura, NamesTheTrendsPointsAsTheTrendStatementDoes) {
  // 2024-01-10 is a Wednesday; weeks start on Monday.
  EXPECT_EQ(InicioDosPontos(Periodo{"2024-01-10", "2024-01-29", false}),
            (std::vector<std::string>{"2024-01-08", "2024-01-15", "2024-01-22", "2024-01-29"}));
  EXPECT_EQ(InicioDosPontos(Periodo{"2023-12-31", "2024-03-01", true}),
            (std::vector<std::string>{"2023-12-01", "2024-01-01", "2024-02-01", "2024-03-01"}));
  EXPECT_EQ(InicioDoPonto("2024-01-07", false), "2024-01-01") << "a Sunday ends its week";
  EXPECT_EQ(InicioDoPonto("2024-01-08", false), "2024-01-08");
  EXPECT_EQ(InicioDoPonto("2024-02-29", true), "2024-02-01");
}

// Issue and Verify both take the time as an argument, so expiry is checked by adding hours to one
// instant instead of waiting.
TEST(SessionCodec, AcceptsOnlyItsOwnUnexpiredValues) {
  SessionCodec codec("um-segredo-com-trinta-e-dois-bytes!!");
  const auto now = std::chrono::system_clock::now();
  const std::string value = codec.Issue("abc123", now);
  EXPECT_EQ(codec.Verify(value, now), "abc123");
  EXPECT_EQ(codec.Verify(value, now + 11h), "abc123");
  EXPECT_EQ(codec.Verify(value, now + 12h + 1s), std::nullopt);
  EXPECT_EQ(SessionCodec("outro-segredo-com-trinta-e-dois-bytes").Verify(value, now), std::nullopt);
  std::string longer = value;
  // Overwrites the first six characters with six others, so the length stays the same and only the
  // content can give the change away.
  longer.replace(0, 6, "abc124");
  EXPECT_EQ(codec.Verify(longer, now), std::nullopt);
  EXPECT_EQ(codec.Verify("", now), std::nullopt);
  EXPECT_EQ(CookieValue("a=1; painel_sessao=xyz; b=2", "painel_sessao"), "xyz");
  EXPECT_EQ(CookieValue("xpainel_sessao=1", "painel_sessao"), std::nullopt);
}

TEST(FailureLimiter, BlocksAnAddressAfterTenFailuresInAMinute) {
  FailureLimiter limiter;
  const auto t0 = FailureLimiter::Clock::now();
  for (int i = 0; i < 9; ++i) limiter.RecordFailure("a", t0 + i * 1s);
  EXPECT_EQ(limiter.RetryAfter("a", t0 + 9s), 0);
  limiter.RecordFailure("b", t0 + 9s);
  EXPECT_EQ(limiter.RetryAfter("a", t0 + 9s), 0) << "another address's failure does not count";
  limiter.RecordFailure("a", t0 + 10s);
  // The wait runs a full minute from the tenth failure, at t0 + 10s, and not from the first: 60
  // seconds now, 1 left at t0 + 69s, none at t0 + 70s.
  EXPECT_EQ(limiter.RetryAfter("a", t0 + 10s), 60);
  EXPECT_EQ(limiter.RetryAfter("a", t0 + 69s), 1);
  EXPECT_EQ(limiter.RetryAfter("a", t0 + 70s), 0);

  FailureLimiter spread;
  // Ten failures in a row span 9 * 7 = 63 seconds here, so a one-minute window never holds ten of
  // them.
  for (int i = 0; i < 20; ++i) spread.RecordFailure("c", t0 + i * 7s);  // ~8 a minute
  EXPECT_EQ(spread.RetryAfter("c", t0 + 140s), 0) << "old failures leave the window";
}

TEST(ProdutoView, PagesTheTenantsAndKeepsTheFiltersInItsLinks) {
  Resumo resumo;
  for (int i = 0; i < 150; ++i) {
    resumo.inquilinos.push_back({"t" + std::to_string(i), "Nome", 1, 1, reports::Counts{1, 0, 0}});
  }
  // Returns the map by value: the view is a temporary, and the copy is made before it goes away.
  auto page = [&](std::string_view query) {
    return *ProdutoView("leitor", "loja", *ParseFiltro(query), resumo).AsMap();
  };
  // A missing key reads as empty text, so a link left out and a link set to "" look the same to
  // the checks below.
  auto text = [](const platform::tmpl::ValueMap& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : std::string(it->second.AsString());
  };
  auto first = page("periodo=7d");
  EXPECT_EQ(first.at("Inquilinos").ListSize(), 100u);
  EXPECT_EQ(text(first, "Faixa"), "1 a 100");
  EXPECT_EQ(text(first, "InquilinosSeguintes"), "/painel/loja?periodo=7d&pagina=2");
  EXPECT_EQ(text(first, "InquilinosAnteriores"), "");
  auto second = page("periodo=7d&pagina=2&ordem=nps");
  EXPECT_EQ(second.at("Inquilinos").ListSize(), 50u);
  EXPECT_EQ(text(second, "Faixa"), "101 a 150");
  // The link back to page 1 leaves pagina out, since that page is the default, and still carries
  // ordem.
  EXPECT_EQ(text(second, "InquilinosAnteriores"), "/painel/loja?periodo=7d&ordem=nps");
  EXPECT_EQ(page("pagina=9").at("Inquilinos").ListSize(), 0u) << "past the end: an empty page";
}

}  // namespace
}  // namespace painel
