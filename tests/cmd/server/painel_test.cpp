// The results dashboard run in the real server over real sockets: who may see what, sessions,
// the figures beside nps-report's on the same rows, cursor pages, the CSV export.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/product_table.h"
#include "internal/db/schema.h"
#include "internal/painel/keys.h"
#include "internal/painel/keys_file.h"
#include "internal/painel/session.h"
#include "internal/reports/date.h"
#include "tests/internal/reports/tool_runner.h"
#include "tests/support/http_client.h"
#include "tests/support/pg.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace {

using test_support::Fetch;
using test_support::HttpResponse;
using test_support::PgTestConnection;
using HeaderList = std::vector<std::pair<std::string, std::string>>;
using Flat = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// Goes to the server as PAINEL_SEGREDO and also into the SessionCodec of the cookie test, which
// issues its own cookies. The two uses must stay the same string, or the cookie that test expects
// to be accepted would be answered with 401.
constexpr char kSecret[] = "segredo-de-teste-com-mais-de-32-bytes!";

// Flattens a JSON document into path -> raw value text ("inquilinos.0.nps" -> "17"), enough to
// compare two documents member by member whatever their order.
class Flattener {
 public:
  // Keeps only a view of the text, so the document must outlive the Flattener. Run hands back
  // copies, so its result has no such tie.
  explicit Flattener(std::string_view text) : s_(text) {}
  Flat Run() {
    Value("");
    return out_;
  }

 private:
  void Space() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  // Returns the string as it stands in the document, with its quotes and with escapes undecoded.
  // The quotes keep the text "null" apart from a bare null, and callers that need the bare value
  // cut off the first and last character. A backslash skips two characters, so an escaped quote
  // does not end the string.
  std::string String() {
    size_t start = i_++;
    while (i_ < s_.size() && s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    ++i_;
    return std::string(s_.substr(start, i_ - start));
  }
  // Recursive descent over one value: i_ stands at or before its first character on entry and just
  // past it on return. Objects and lists only extend the path, and entries are written at the
  // leaves, apart from the marker each list leaves. There is no error handling, so the input has
  // to be well-formed JSON.
  void Value(const std::string& path) {
    Space();
    if (s_[i_] == '{') {
      ++i_;
      Space();
      while (s_[i_] != '}') {
        std::string key = String();
        // Drops the surrounding quotes, since paths are written without them. The root has an
        // empty path, which is why its members get no leading dot.
        key = key.substr(1, key.size() - 2);
        Space();
        ++i_;  // ':'
        Value(path.empty() ? key : path + "." + key);
        Space();
        if (s_[i_] == ',') ++i_;
        Space();
      }
      ++i_;
    } else if (s_[i_] == '[') {
      ++i_;
      Space();
      for (int n = 0; s_[i_] != ']'; ++n) {
        Value(path + "." + std::to_string(n));
        Space();
        if (s_[i_] == ',') ++i_;
        Space();
      }
      ++i_;
      // Records that a list was here even if it had no items, which would otherwise leave no trace
      // in the map. An empty "serie" becomes the single entry "serie.#".
      out_[path + ".#"] = "list";
    } else if (s_[i_] == '"') {
      out_[path] = String();
    } else {
      size_t start = i_;
      // A number, true, false or null runs up to the next comma, closing bracket, blank or newline
      // and is kept as text. Comparisons are therefore by spelling: 17 and 17.0 would count as
      // different.
      while (i_ < s_.size() && std::string_view(",]} \n").find(s_[i_]) == std::string_view::npos)
        ++i_;
      out_[path] = std::string(s_.substr(start, i_ - start));
    }
  }
  std::string_view s_;
  size_t i_ = 0;
  Flat out_;
};

Flat Flatten(std::string_view json) { return Flattener(json).Run(); }

// How many items the list `name` of a flattened document has.
int Items(const Flat& flat, const std::string& name) {
  // Counts upwards until an index has no entry. The map is sorted, so lower_bound lands on the
  // first path of item n if there is one. The final dot in the prefix keeps item 1 from matching
  // item 10, and it also means that only items which are objects or lists are counted, not plain
  // values such as those of "intervalo".
  int n = 0;
  while (true) {
    const std::string prefix = name + "." + std::to_string(n) + ".";
    auto it = flat.lower_bound(prefix);
    if (it == flat.end() || !it->first.starts_with(prefix)) return n;
    ++n;
  }
}

// One row for a product table, with times as text that PostgreSQL casts to timestamptz. An empty
// optional becomes NULL. The two last members have defaults, so most rows can leave out the
// validity and the comment.
struct Row {
  std::string tenant, tenant_name, status;
  std::optional<int> nota;
  std::string created;
  std::optional<std::string> answered;
  bool valida = true;
  std::optional<std::string> justificativa = std::nullopt;
};

// Users are numbered u1, u2 and so on from the start of each call, so a row's position in the list
// decides its usuario_codigo. Tests look rows up by that code, and inserting a row in the middle
// of a list shifts the ones after it. A second call on the same table begins at u1 again.
void Insert(PgTestConnection& db, const std::string& table, const std::vector<Row>& rows) {
  int user = 0;
  for (const Row& r : rows) {
    db.Query(
        "INSERT INTO " + table +
            " (inquilino_codigo, inquilino_nome, usuario_codigo, usuario_nome, status, nota,"
            " pedido_criado_em, respondido_em, valida, justificativa)"
            " VALUES ($1, $2, $3, $4, $5, $6::int, $7::timestamptz, $8::timestamptz,"
            " $9::bool, $10)",
        {r.tenant, r.tenant_name, "u" + std::to_string(++user), "Usuária " + std::to_string(user),
         r.status, r.nota ? std::optional(std::to_string(*r.nota)) : std::nullopt, r.created,
         r.answered, r.valida ? "true" : "false", r.justificativa});
  }
}

// Creates the product's table with the schema script the project itself uses and returns its name.
// TryExec gives an empty string on success, so a failure shows the database's message in the test
// output.
std::string MakeTable(PgTestConnection& db, const std::string& produto) {
  const auto table = *db::ProductTable::FromProduto(produto);
  EXPECT_EQ(db.TryExec(db::NPSTableScript(table)), "");
  return table.name();
}

class PainelTest : public ::testing::Test {
 public:
  // Runs once for the suite: keys file first, then tables and rows, then the server, which reads
  // the file when it starts. An early return leaves up_ false, and SetUp then fails each test
  // instead of letting it run against nothing.
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/nps-painel-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    keys_path_ = dir_ + "/chaves";
    // The unique suffix keeps these products apart from those of other tests, since the tables
    // live in the shared test database.
    const std::string suffix = test_support::UniqueName("");
    a_ = "pa" + suffix;
    b_ = "pb" + suffix;
    key_a_ = *painel::NewKey();
    key_all_ = *painel::NewKey();
    painel::AccessKey a{painel::Sha256(key_a_), "so-a", false, {a_}};
    painel::AccessKey all{painel::Sha256(key_all_), "todos", true, {}};
    if (!painel::AddKeyToFile(keys_path_, a) || !painel::AddKeyToFile(keys_path_, all)) return;

    PgTestConnection db;
    // Only the first product gets rows. The second exists but stays empty, which is enough to tell
    // "exists but may not be seen" from "does not exist".
    const std::string table_a = MakeTable(db, a_);
    MakeTable(db, b_);
    // March 2024: the rows of nps-report's own test, and a few more in other months.
    Insert(
        db, table_a,
        {
            {"t1", "Acme antiga", "respondido", 10, "2024-03-05 12:00", "2024-03-05 12:05"},
            {"t1", "Acme antiga", "respondido", 9, "2024-03-06 12:00", "2024-03-06 12:05"},
            {"t1", "Acme antiga", "respondido", 9, "2024-02-28 12:00", "2024-03-02 12:00"},
            {"t1", "Acme antiga", "respondido", 8, "2024-03-10 12:00", "2024-03-10 12:05"},
            {"t1", "Acme antiga", "respondido", 3, "2024-03-12 12:00", "2024-03-12 12:05"},
            {"t1", "Acme antiga", "respondido", 6, "2024-03-31 23:00", "2024-03-31 23:59:59"},
            {"t1", "=Acme, \"Ltda\"", "respondido", 10, "2024-03-31 23:30", "2024-04-01 00:00"},
            {"t1", "Acme antiga", "pedido", 7, "2024-03-15 12:00", std::nullopt},
            {"t1", "invalida", "respondido", 10, "2024-03-31 23:45", "2024-03-31 23:46", false},
            {"t1", "Acme antiga", "respondido", std::nullopt, "2024-03-17 12:00",
             "2024-03-17 12:05"},
            {"t1", "Acme antiga", "respondido", 10, "2024-02-10 12:00", "2024-02-10 12:05"},
            {"t2", "<b>Beta</b> & 'co'", "respondido", 2, "2024-03-20 12:00", "2024-03-20 12:05"},
            {"t2", "<b>Beta</b> & 'co'", "respondido", 1, "2024-03-21 12:00", "2024-03-21 12:05"},
            {"t2", "<b>Beta</b> & 'co'", "pedido", std::nullopt, "2024-03-22 12:00", std::nullopt},
            {"t3", "Gama", "respondido", 7, "2024-05-02 09:00", "2024-05-03 10:00"},
            {"t3", "Gama", "respondido", 9, "2024-06-20 09:00", "2024-06-21 10:00"},
        });

    port_ = test_support::FreePort();
    test_support::ProcessOptions options;
    options.args = {NPS_SERVER_BINARY};
    options.env["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    options.env["DATABASE_URL"] = test_support::TestDatabaseUrl();
    options.env["ADDR"] = "127.0.0.1:" + std::to_string(port_);
    options.env["TZ"] = "UTC";
    options.env["PAINEL_CHAVES"] = keys_path_;
    options.env["PAINEL_SEGREDO"] = kSecret;
    server_ = std::make_unique<test_support::ChildProcess>(std::move(options));
    up_ = test_support::WaitUntilServing(*server_, port_);
  }
  // The server is asked to stop and waited for before its directory goes, because it keeps reading
  // the keys file while it runs.
  static void TearDownTestSuite() {
    if (server_) server_->Signal(SIGTERM);
    if (server_) server_->Wait(20s);
    server_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

 protected:
  void SetUp() override { ASSERT_TRUE(up_) << (server_ ? server_->Stderr() : "no keys file"); }
  // A request without a reply is recorded as a failure and yields an empty response, so the
  // calling test carries on to its own checks instead of dereferencing nothing.
  static HttpResponse Get(const std::string& target, HeaderList headers = {}) {
    auto r = Fetch(port_, "GET", target, headers);
    EXPECT_TRUE(r.has_value()) << target;
    return r.value_or(HttpResponse{});
  }
  static HttpResponse Bearer(const std::string& target, const std::string& key) {
    return Get(target, {{"Authorization", "Bearer " + key}});
  }
  static HttpResponse Post(const std::string& target, const std::string& body,
                           HeaderList headers = {}) {
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    // Adds the server's own origin unless the caller gave one, because sign-in refuses posts from
    // elsewhere. A test that wants a request with no Origin header at all has to call Fetch
    // directly.
    if (std::none_of(headers.begin(), headers.end(), [](auto& h) { return h.first == "Origin"; })) {
      headers.emplace_back("Origin", Origin());
    }
    auto r = Fetch(port_, "POST", target, headers, body);
    EXPECT_TRUE(r.has_value()) << target;
    return r.value_or(HttpResponse{});
  }
  // The test client sends "Host: test".
  static std::string Origin() { return "http://test"; }
  // Signs in and returns the "name=value" of the session cookie.
  static std::string SignIn(const std::string& key) {
    // The key goes into the form body without percent-encoding. A server that does not know the
    // key yet answers 401 here, so a key just added to the file must have been picked up before
    // this is called.
    HttpResponse r = Post("/painel/entrar", "chave=" + key);
    EXPECT_EQ(r.status, 303) << r.body;
    std::string cookie = r.Header("Set-Cookie").value_or("");
    // Cuts at the first semicolon: what precedes it is the pair a browser would send back, the
    // rest are attributes for the browser only.
    return cookie.substr(0, cookie.find(';'));
  }
  static std::string March() { return "de=2024-03-01&ate=2024-03-31"; }

  // Shared by the whole suite: one server, one keys file and one pair of tables. A test that
  // changes any of them has to leave the others' expectations true, for instance by adding a key
  // of its own or using a product of its own.
  static inline std::string dir_, keys_path_, a_, b_, key_a_, key_all_;
  static inline uint16_t port_ = 0;
  static inline bool up_ = false;
  static inline std::unique_ptr<test_support::ChildProcess> server_;
};

// Runs the routes through one table of cases. Missing or wrong keys give 401, while a valid key
// asking for a product outside its list gives 404, the same as for a product that is not there.
TEST_F(PainelTest, AKeySeesItsProductsOnlyOnEveryRoute) {
  EXPECT_NE(Get("/painel").body.find("name=\"chave\""), std::string::npos);

  struct Case {
    std::string name, target, key;
    int status;
  };
  const std::string nowhere = "nada" + a_;
  // The digest case matters because the digest is what the keys file stores: reading that file
  // must not be enough to get in.
  const std::vector<Case> cases = {
      {"twin without key", "/painel/" + a_ + "/resumo.json", "", 401},
      {"wrong key", "/painel/" + a_ + "/resumo.json", "npsk_errada", 401},
      {"the digest is no key", "/painel/" + a_ + "/resumo.json",
       painel::HexOf(painel::Sha256(key_a_)), 401},
      {"own product", "/painel/" + a_ + "/resumo.json", key_a_, 200},
      {"other product by URL", "/painel/" + b_ + "/resumo.json", key_a_, 404},
      {"product that does not exist", "/painel/" + nowhere + "/resumo.json", key_a_, 404},
      {"other product's answers", "/painel/" + b_ + "/respostas.json", key_a_, 404},
      {"other product's CSV", "/painel/" + b_ + "/respostas.csv", key_a_, 404},
      {"CSV without key", "/painel/" + a_ + "/respostas.csv", "", 401},
      {"key for all", "/painel/" + b_ + "/respostas.json", key_all_, 200},
      {"invalid product name", "/painel/a.b/resumo.json", key_all_, 404},
  };
  // Holds the body of the first 404 met, and the later ones are compared with it. Any difference,
  // such as a message naming the product, would tell a key holder which other products exist.
  std::string not_found_body;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = c.key.empty() ? Get(c.target) : Bearer(c.target, c.key);
    EXPECT_EQ(r.status, c.status) << r.body << server_->Stderr();
    if (c.status == 401) {
      EXPECT_EQ(r.Header("WWW-Authenticate").value_or("").rfind("Bearer", 0), 0u);
    }
    if (c.status == 404) {
      // Not seeing a product and its not existing read the same.
      if (not_found_body.empty()) not_found_body = r.body;
      EXPECT_EQ(r.body, not_found_body);
      EXPECT_EQ(r.body.find(b_), std::string::npos);
    }
  }
}

// The same correct key is sent both times, so the 401 in the second request comes from the scheme
// alone.
TEST_F(PainelTest, TheBearerSchemeIsCaseInsensitive) {
  EXPECT_EQ(Get("/painel/" + a_ + "/resumo.json", {{"Authorization", "bearer " + key_a_}}).status,
            200);
  EXPECT_EQ(Get("/painel/" + a_ + "/resumo.json", {{"Authorization", "Basic " + key_a_}}).status,
            401);
}

TEST_F(PainelTest, SessionCookieOpensThePagesOfItsKeyAndOnlyThose) {
  EXPECT_EQ(Get("/painel/" + a_).status, 401) << "a page without a session shows the sign-in";
  // "volta" is the page to return to after sign-in, percent-encoded in the form. The redirect must
  // carry it decoded.
  HttpResponse in = Post("/painel/entrar", "chave=" + key_a_ + "&volta=%2Fpainel%2F" + a_);
  ASSERT_EQ(in.status, 303);
  EXPECT_EQ(in.Header("Location").value_or(""), "/painel/" + a_);
  const std::string set_cookie = in.Header("Set-Cookie").value_or("");
  EXPECT_EQ(set_cookie.rfind("painel_sessao=", 0), 0u) << set_cookie;
  // Max-Age is in seconds: 43200 is 12 hours, which is why the expired cookie in the next test is
  // issued 13 hours back. Path=/painel keeps the browser from sending the cookie to the survey's
  // own routes.
  for (std::string_view attribute :
       {"HttpOnly", "SameSite=Strict", "Path=/painel", "Max-Age=43200"}) {
    EXPECT_NE(set_cookie.find(attribute), std::string::npos) << attribute;
  }
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));

  HttpResponse page = Get("/painel/" + a_ + "?" + March(), {{"Cookie", cookie}});
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.Header("Content-Security-Policy").value_or("").find("default-src 'none'"),
            std::string::npos);
  EXPECT_EQ(page.body.find("<script"), std::string::npos);
  // The tenant name in the rows holds markup, an ampersand and quotes, so it shows whether the
  // page escapes each of them. The next check makes sure that the raw form does not appear as
  // well.
  EXPECT_NE(page.body.find("&lt;b&gt;Beta&lt;/b&gt; &amp; &#39;co&#39;"), std::string::npos);
  EXPECT_EQ(page.body.find("<b>Beta"), std::string::npos);
  // Scored, valid answers given in March are 10, 9, 9, 8, 3 and 6 from t1 and 2 and 1 from t2.
  // That is 3 promoters and 4 detractors among 8, so (3 - 4) / 8 is -12.5, shown as -13. The
  // answer at midnight on 1 April falls outside, and the one requested in February counts because
  // it was given on 2 March.
  EXPECT_NE(page.body.find("-13"), std::string::npos) << "the March NPS";
  // The rate goes by the date of the request, not of the answer. March has 11 valid requests, 9 of
  // them answered: the one answered on 1 April and the one without a score both count, so 9 / 11
  // gives 81.8 %.
  EXPECT_NE(page.body.find("81,8 %"), std::string::npos) << "the response rate, Brazilian style";
  // Links carry the filters whole, "&" and "=" as they are.
  EXPECT_NE(
      page.body.find("href=\"/painel/" + a_ + "/respostas?de=2024-03-01&amp;ate=2024-03-31\""),
      std::string::npos);
  // 404 and not 401: the session is good, but its key does not see this product.
  EXPECT_EQ(Get("/painel/" + b_, {{"Cookie", cookie}}).status, 404);
  EXPECT_EQ(Get("/painel/" + a_ + "/resumo.json", {{"Cookie", cookie}}).status, 200)
      << "the twins take the session too";
  HttpResponse list = Get("/painel", {{"Cookie", cookie}});
  EXPECT_NE(list.body.find("/painel/" + a_), std::string::npos);
  EXPECT_EQ(list.body.find(b_), std::string::npos);

  HttpResponse out = Post("/painel/sair", "", {{"Cookie", cookie}});
  EXPECT_EQ(out.status, 303);
  // A Max-Age of zero tells the browser to drop the cookie at once.
  EXPECT_NE(out.Header("Set-Cookie").value_or("").find("Max-Age=0"), std::string::npos);

  // Behind a proxy that ended TLS, the forwarded protocol makes the site's own origin an https
  // one, so the Origin header has to match that. The cookie then takes the stricter __Host- name.
  HttpResponse secure = Post("/painel/entrar", "chave=" + key_a_,
                             {{"X-Forwarded-Proto", "https"}, {"Origin", "https://test"}});
  ASSERT_EQ(secure.status, 303);
  const std::string host_cookie = secure.Header("Set-Cookie").value_or("");
  EXPECT_EQ(host_cookie.rfind("__Host-painel=", 0), 0u) << host_cookie;
  EXPECT_NE(host_cookie.find("Secure"), std::string::npos);
  // Compares the end of the header and not just a part of it, because "Path=/painel" also contains
  // "Path=/" and would slip through a plain search.
  EXPECT_TRUE(host_cookie.ends_with("; Path=/")) << "__Host- cookies need Path=/";
}

// The requests go to the second product on purpose. A valid session of the first key would get 404
// there and one of the all-products key 200, so 401 shows that the cookie was not taken as a
// session at all.
TEST_F(PainelTest, ForgedTamperedAndExpiredCookiesAreNoSession) {
  const std::string good = SignIn(key_a_);
  const std::string value = good.substr(good.find('=') + 1);
  painel::SessionCodec codec(kSecret);
  painel::SessionCodec other("outro-segredo-qualquer-com-32-bytes-ou-mais");
  // Takes the id from the keys file the server reads, so the forged cookies name a key that really
  // exists and only the signature or the age can be what fails.
  const std::string id_all =
      painel::KeySet::Parse(*painel::ReadKeysFile(keys_path_))->FindByName("todos")->SessionID();
  std::string flipped = value;
  // Swapping between two characters guarantees a change whatever the last one was. Always writing
  // the same character would now and then leave the cookie valid.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::string name, cookie;
  };
  // The part before the first dot is the key's id. The second case puts another id in front of an
  // untouched remainder, so the signature has to cover the id for it to be refused.
  const std::vector<Case> cases = {
      {"signature flipped", flipped},
      {"key id swapped for the all-products key", id_all + value.substr(value.find('.'))},
      {"signed with another secret", other.Issue(id_all, now)},
      {"expired", codec.Issue(id_all, now - 13h)},
      {"garbage", "x.y.z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        Get("/painel/" + b_ + "/resumo.json", {{"Cookie", "painel_sessao=" + c.cookie}}).status,
        401);
  }
  // The counterpart of the cases above: same key id, right secret, current time. Without it, a
  // server that refused every cookie would pass the loop.
  EXPECT_EQ(Get("/painel/" + b_ + "/resumo.json",
                {{"Cookie", "painel_sessao=" + codec.Issue(id_all, now)}})
                .status,
            200)
      << "a cookie made with the shared secret works, as another instance's would";
}

TEST_F(PainelTest, PostsFromAnotherOriginAreRefused) {
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"Origin", "http://localhost"}, {"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}}) {
    SCOPED_TRACE(name + ": " + value);
    // Calls Fetch directly because Post would add an accepted Origin, which would spoil the
    // Sec-Fetch-Site case. The key is correct, so the 403 and the missing cookie are due to where
    // the request claims to come from.
    auto r = Fetch(port_, "POST", "/painel/entrar", {{name, value}}, "chave=" + key_a_);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_FALSE(r->Header("Set-Cookie").has_value());
  }
}

TEST_F(PainelTest, TenWrongKeysFromOneAddressGet429ForAWhile) {
  // The tries are made under an address used by no other test. Failing from the suite's usual
  // address would lock out the tests that run afterwards.
  const HeaderList from{{"X-Real-IP", "198.51.100.77"},
                        {"Origin", Origin()},
                        {"Content-Type", "application/x-www-form-urlencoded"}};
  for (int i = 0; i < 10; ++i) {
    auto r = Fetch(port_, "POST", "/painel/entrar", from, "chave=errada" + std::to_string(i));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << i;
  }
  // The eleventh try has the right key and is still refused, so the block is looked at before the
  // key can let anyone in.
  auto blocked = Fetch(port_, "POST", "/painel/entrar", from, "chave=" + key_a_);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->status, 429) << "even the right key waits";
  // A missing header turns into 0 and fails the next check. The accepted range is 1 to 60 seconds.
  int retry = std::atoi(blocked->Header("Retry-After").value_or("0").c_str());
  EXPECT_GT(retry, 0);
  EXPECT_LE(retry, 60);
  // Failures on the sign-in form also hold back the JSON routes from that address, so a caller
  // cannot switch from one to the other to keep guessing.
  auto twin = Fetch(port_, "GET", "/painel/" + a_ + "/resumo.json",
                    {{"X-Real-IP", "198.51.100.77"}, {"Authorization", "Bearer " + key_a_}});
  ASSERT_TRUE(twin);
  EXPECT_EQ(twin->status, 429);
  auto elsewhere = Fetch(port_, "GET", "/painel/" + a_ + "/resumo.json",
                         {{"X-Real-IP", "198.51.100.78"}, {"Authorization", "Bearer " + key_a_}});
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status, 200) << "another address is not held back";
}

TEST_F(PainelTest, ARevokedKeyAndItsSessionsStopWithinFiveSeconds) {
  const std::string secret = *painel::NewKey();
  // A key made only for this test, since revoking one of the suite's keys would break the tests
  // after it.
  painel::AccessKey fresh{painel::Sha256(secret), "temporaria", true, {}};
  ASSERT_TRUE(painel::AddKeyToFile(keys_path_, fresh));
  const std::string target = "/painel/" + a_ + "/resumo.json";
  // Polls about ten times a second until the wanted status arrives. The 8 second limit is longer
  // than the 6 seconds checked by the callers, so a slightly slow reload is reported as a time
  // that is too long and not just as a status that never came.
  auto until = [&](int status, const HeaderList& headers) {
    const auto deadline = std::chrono::steady_clock::now() + 8s;
    int last = 0;
    for (int n = 1; std::chrono::steady_clock::now() < deadline; ++n) {
      // Each try from its own address, so the tries before the reload do not add up to a block.
      HeaderList from = headers;
      // At 100 ms a try, 8 seconds allow some 80 tries, so the 250 addresses do not come round
      // again within one wait.
      from.emplace_back("X-Real-IP", "203.0.113." + std::to_string(n % 250 + 1));
      auto r = Fetch(port_, "GET", target, from);
      if (r && r->status == status) return true;
      if (r) last = r->status;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "last status " << last;
    return false;
  };
  const auto added = std::chrono::steady_clock::now();
  ASSERT_TRUE(until(200, {{"Authorization", "Bearer " + secret}})) << server_->Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - added, 6s);
  // Signing in comes after the wait, when the server is known to have loaded the key. The cookie
  // is then tried once, so that a later 401 can only come from the revocation.
  const std::string cookie = SignIn(secret);
  ASSERT_EQ(Get(target, {{"Cookie", cookie}}).status, 200);

  ASSERT_TRUE(painel::RevokeKeyInFile(keys_path_, "temporaria"));
  const auto revoked = std::chrono::steady_clock::now();
  ASSERT_TRUE(until(401, {{"Authorization", "Bearer " + secret}}));
  EXPECT_LT(std::chrono::steady_clock::now() - revoked, 6s);
  // The cookie is still correctly signed and far from its 12 hours. It stops working because its
  // session names a key that is no longer in the set.
  EXPECT_EQ(Get(target, {{"Cookie", cookie}}).status, 401) << "the session ended with its key";
  EXPECT_EQ(Bearer(target, key_a_).status, 200) << "other keys keep working";
}

// The twin's figures beside nps-report's for the same period and filters, member by member.
void ExpectFiguresOfReport(uint16_t port, const std::string& produto, const std::string& key,
                           const std::string& query, const std::vector<std::string>& report_args,
                           const std::string& database_url = test_support::TestDatabaseUrl()) {
  auto twin = Fetch(port, "GET", "/painel/" + produto + "/resumo.json?" + query,
                    {{"Authorization", "Bearer " + key}});
  ASSERT_TRUE(twin);
  ASSERT_EQ(twin->status, 200) << twin->body;
  // The report always lists the tenants here, because the dashboard's JSON carries them and they
  // are compared further down.
  std::vector<std::string> args{"--produto", produto, "--json", "--by-tenant"};
  args.insert(args.end(), report_args.begin(), report_args.end());
  tools_test::ToolResult report = tools_test::RunTool({NPS_REPORT_BINARY, args, database_url});
  ASSERT_EQ(report.status, 0) << report.err;
  Flat mine = Flatten(twin->body), theirs = Flatten(report.out);
  // These members have the same name in both documents. The values are compared as raw text, so
  // rounding and the number of decimals have to agree too.
  for (std::string member :
       {"periodo.de", "periodo.ate", "nps", "intervalo.0", "intervalo.1", "respostas", "promotores",
        "neutros", "detratores", "pedidos_respondidos", "taxa_resposta"}) {
    EXPECT_EQ(mine[member], theirs[member]) << member;
  }
  EXPECT_EQ(mine["pedidos"], theirs["pedidos_criados"]);
  for (int nota = 0; nota < 10; ++nota) {
    const std::string member = "distribuicao." + std::to_string(nota) + ".respostas";
    EXPECT_EQ(mine[member], theirs[member]) << member;
  }
  // The loop below walks only the report's members, so an extra item on the dashboard's side would
  // go unnoticed without comparing the lengths first.
  EXPECT_EQ(Items(mine, "serie"), Items(theirs, "tendencia"));
  EXPECT_EQ(Items(mine, "inquilinos"), Items(theirs, "inquilinos"));
  for (const auto& [member, value] : theirs) {
    if (member.starts_with("tendencia.") && !member.ends_with(".#")) {
      // "tendencia." is 10 characters long, so "tendencia.0.nps" is looked up as "serie.0.nps".
      EXPECT_EQ(mine["serie." + member.substr(10)], value) << member;
    }
    if (member.starts_with("inquilinos.") && !member.ends_with(".#")) {
      // ".pedidos_criados" is 16 characters long, so "inquilinos.2.pedidos_criados" is looked up
      // as "inquilinos.2.pedidos". Other tenant members keep their path.
      const std::string mapped = member.ends_with("pedidos_criados")
                                     ? member.substr(0, member.size() - 16) + ".pedidos"
                                     : member;
      if (member.ends_with("taxa_resposta")) continue;  // the page shows no rate per tenant
      EXPECT_EQ(mine[mapped], value) << member;
    }
  }
}

TEST_F(PainelTest, FiguresAreNpsReportsOnTheSameRows) {
  struct Case {
    std::string name, query;
    std::vector<std::string> report_args;
  };
  // Each query must ask for the same period and tenant as the report's arguments. The dashboard is
  // not told how to group: it has to choose weeks for a month and months for half a year by
  // itself, and a different choice shows up as series that do not match.
  const std::vector<Case> cases = {
      {"March by week", March(), {"--from", "2024-03-01", "--to", "2024-03-31", "--by", "week"}},
      {"one tenant",
       March() + "&inquilino=t2",
       {"--from", "2024-03-01", "--to", "2024-03-31", "--tenant", "t2"}},
      {"half a year by month",
       "de=2024-01-01&ate=2024-06-30",
       {"--from", "2024-01-01", "--to", "2024-06-30", "--by", "month"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFiguresOfReport(port_, a_, key_a_, c.query, c.report_args);
  }
}

TEST_F(PainelTest, CursorPagesStayPutWhileAnswersArrive) {
  // A product of its own, because the exact number of answers and their order are checked.
  const std::string produto = "pc" + test_support::UniqueName("");
  PgTestConnection db;
  const std::string table = MakeTable(db, produto);
  std::vector<Row> rows;
  for (int i = 0; i < 110; ++i) {
    // Pairs of answers share their instant, so the order must break ties by id.
    const std::string when = "now() - interval '" + std::to_string(60 + i / 2) + " minutes'";
    rows.push_back({"t" + std::to_string(i % 3), "Inquilino", "respondido", 1 + i % 10,
                    "2024-01-01", std::nullopt, true, "resposta " + std::to_string(i)});
  }
  Insert(db, table, rows);
  // Spreads the answers over the last hours, with many ties. For "resposta 17" the last character
  // has code 55, 55 % 7 is 6 and the length is 11, so it was given 6 hours and 11 seconds ago, at
  // the same instant as "resposta 27". There are at most 7 x 3 different instants for 110 answers,
  // so pages are bound to break between equal times and the id must decide.
  db.Query("UPDATE " + table +
           " SET respondido_em = now() - (ascii(right(justificativa, 1)) % 7) * interval '1 hour'"
           " - (length(justificativa)) * interval '1 second'");
  auto page = [&](const std::string& cursor) {
    HttpResponse r = Bearer(
        "/painel/" + produto + "/respostas.json" + (cursor.empty() ? "" : "?depois=" + cursor),
        key_all_);
    EXPECT_EQ(r.status, 200) << r.body;
    return Flatten(r.body);
  };
  // Collects the ids in page order until an index is missing. They keep their JSON quotes, which
  // the query for the expected order adds on its side.
  auto ids = [](Flat& f) {
    std::vector<std::string> out;
    for (int i = 0; f.count("respostas." + std::to_string(i) + ".id"); ++i) {
      out.push_back(f["respostas." + std::to_string(i) + ".id"]);
    }
    return out;
  };
  Flat first = page("");
  std::vector<std::string> seen = ids(first);
  // 110 answers at 50 a page make pages of 50, 50 and 10, so the cursor is followed twice.
  ASSERT_EQ(seen.size(), 50u);
  std::string next = first["proximo"];
  ASSERT_NE(next, "null");
  // The new answer arrives between the first page and the second and is the most recent of all.
  // With pages counted by offset it would push the others down by one, and the last answer of the
  // first page would come again on the second.
  Insert(db, table, {{"t9", "Nova", "respondido", 10, "2024-01-01", std::nullopt}});
  db.Query("UPDATE " + table + " SET respondido_em = now() WHERE inquilino_codigo = 't9'");
  while (next != "null") {
    // The cursor is still a raw JSON string here, so its quotes come off before it goes into the
    // URL. The last page has a bare null instead, which ends the loop.
    Flat more = page(next.substr(1, next.size() - 2));
    for (auto& id : ids(more)) seen.push_back(id);
    next = more["proximo"];
  }
  // The database gives the reference order: newest first, and among equal times the higher id
  // first. The late answer is left out, as it belongs before the first page that was already read.
  auto expected = db.Query("SELECT '\"' || id::text || '\"' FROM " + table +
                           " WHERE inquilino_codigo <> 't9' ORDER BY respondido_em DESC, id DESC");
  // Has to be an ASSERT, since the loop below indexes the expected rows by the position in the
  // pages.
  ASSERT_EQ(seen.size(), expected.size())
      << "no answer twice, none lost, the new one not among them";
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], *expected[i][0]) << i;
}

TEST_F(PainelTest, CsvHasEveryMatchingAnswerAndDefusesFormulas) {
  const std::string produto = "pcsv" + test_support::UniqueName("");
  PgTestConnection db;
  const std::string table = MakeTable(db, produto);
  // The rows cover a formula in a name and in a comment, a leading tab, quotes with a comma and a
  // line break, a percent sign, and an invalid row that must not be exported.
  Insert(db, table,
         {
             {"t1", "+Soma", "respondido", 9, "2024-01-01", std::nullopt, true,
              "=HYPERLINK(\"http://x\",\"y\")"},
             {"t1", "Acme", "respondido", 3, "2024-01-01", std::nullopt, true,
              "linha 1\nlinha \"2\", com vírgula"},
             {"t1", "Acme", "respondido", 6, "2024-01-01", std::nullopt, true, "\tcomeça com tab"},
             {"t2", "Outra", "respondido", 10, "2024-01-01", std::nullopt, true, "100% bom"},
             {"t2", "Outra", "respondido", 10, "2024-01-01", std::nullopt, false, "invalidada"},
         });
  // Insert left the answer time NULL. An hour ago puts the answers inside the period used when the
  // request names none.
  db.Query("UPDATE " + table + " SET respondido_em = now() - interval '1 hour'");
  HttpResponse all = Bearer("/painel/" + produto + "/respostas.csv", key_all_);
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.Header("Content-Type").value_or(""), "text/csv; charset=utf-8");
  EXPECT_EQ(all.body.rfind("respondido_em,inquilino_codigo,inquilino_nome,usuario_nome,nota,"
                           "categoria,justificativa\r\n",
                           0),
            0u);
  // Text that a spreadsheet could take for a formula gets a leading apostrophe. Quoting comes on
  // top of that: a cell with quotes, commas or line breaks is wrapped and its quotes doubled,
  // while the name beginning with a plus sign needs only the apostrophe.
  for (std::string_view cell : {",'+Soma,", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\"",
                                "\"linha 1\nlinha \"\"2\"\", com vírgula\"", "'\tcomeça com tab",
                                ",10,promotor,100% bom\r\n"}) {
    EXPECT_NE(all.body.find(cell), std::string::npos) << cell << "\n" << all.body;
  }
  EXPECT_EQ(all.body.find("invalidada"), std::string::npos);
  HttpResponse some =
      Bearer("/painel/" + produto + "/respostas.csv?categoria=detrator&q=LINHA", key_all_);
  ASSERT_EQ(some.status, 200);
  // Rows end in a carriage return and a newline, while the break inside a comment is a bare
  // newline, so counting carriage returns counts rows. Two means the header and the answer scored
  // 3: the other detractor, scored 6, does not contain the word, and the capitals in the search
  // make no difference.
  EXPECT_EQ(std::count(some.body.begin(), some.body.end(), '\r'), 2) << some.body;
  // %25 is an encoded percent sign, so the reader's search is "100%". Taken as an SQL wildcard,
  // the lone % of the next request would match the other comments as well.
  HttpResponse percent = Bearer("/painel/" + produto + "/respostas.json?q=100%25", key_all_);
  EXPECT_NE(percent.body.find("100% bom"), std::string::npos);
  EXPECT_EQ(Bearer("/painel/" + produto + "/respostas.json?q=%25", key_all_).body.find("linha"),
            std::string::npos)
      << "a % typed by the reader matches only a %";
}

TEST_F(PainelTest, BadFiltersGetAMessageNeverA500) {
  const std::string cookie = SignIn(key_a_);
  // Covers unknown words, a score out of range or not a number, a period with only one end, one
  // that runs backwards, a day that does not exist, a broken cursor and a malformed percent
  // escape. The page and its JSON twin must both answer 400.
  for (std::string query :
       {"periodo=ontem", "nota=11", "nota=x", "de=2024-03-01", "de=2024-03-31&ate=2024-03-01",
        "de=2024-02-30&ate=2024-03-01", "categoria=fa", "depois=abc", "ordem=x", "q=%zz"}) {
    SCOPED_TRACE(query);
    HttpResponse page = Get("/painel/" + a_ + "/respostas?" + query, {{"Cookie", cookie}});
    EXPECT_EQ(page.status, 400) << page.body;
    EXPECT_NE(page.body.find("role=\"alert\""), std::string::npos);
    EXPECT_EQ(Bearer("/painel/" + a_ + "/respostas.json?" + query, key_a_).status, 400);
  }
}

TEST_F(PainelTest, AnswersPageShowsTheTextAsWrittenAndFilters) {
  const std::string cookie = SignIn(key_a_);
  PgTestConnection db;
  // Changes the shared table for the rest of the suite, but only the comment. Scores and dates
  // stay, so the figures the other tests expect do not move.
  db.Query("UPDATE " + db::ProductTable::FromProduto(a_)->name() +
           " SET justificativa = '<script>alert(1)</script> مرحبا' WHERE nota = 3");
  HttpResponse page =
      Get("/painel/" + a_ + "/respostas?" + March() + "&categoria=detrator", {{"Cookie", cookie}});
  ASSERT_EQ(page.status, 200);
  // dir="auto" lets the browser choose the direction from the text itself, which matters for the
  // Arabic word after the escaped markup.
  EXPECT_NE(page.body.find("dir=\"auto\">&lt;script&gt;alert(1)&lt;/script&gt; مرحبا"),
            std::string::npos);
  EXPECT_EQ(std::count(page.body.begin(), page.body.end(), '\n') > 0, true);
  // Three detractors in March: 3, 6 (t1) and 2, 1 (t2).
  std::regex item("<li class=\"resposta detrator\">");
  EXPECT_EQ(std::distance(std::sregex_iterator(page.body.begin(), page.body.end(), item),
                          std::sregex_iterator()),
            4);
}

// The summaries of whole months on a database of their own (no other test's tables to fill),
// with a server that reads every summarised month again each second.
class PainelResumosTest : public ::testing::Test {
 protected:
  // The keys file and the table are made here, but no server is started: each test does that,
  // before or after filling the table, depending on what it wants to show.
  void SetUp() override {
    char dir[] = "/tmp/nps-painel-resumos-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    key_ = *painel::NewKey();
    ASSERT_TRUE(painel::AddKeyToFile(dir_ + "/chaves", {painel::Sha256(key_), "todos", true, {}}));
    database_ = std::make_unique<test_support::ScratchDatabase>("painel_resumos");
    db_ = std::make_unique<PgTestConnection>(database_->url());
    ASSERT_TRUE(db_->ok());
    produto_ = "pr" + test_support::UniqueName("");
    table_ = MakeTable(*db_, produto_);
  }
  // The order counts. The servers stop first, then the test's own connection closes, and only then
  // does the scratch database go, as PostgreSQL does not normally drop a database that still has
  // sessions.
  void TearDown() override {
    for (auto& server : servers_) {
      server->Signal(SIGTERM);
      server->Wait(20s);
    }
    servers_.clear();
    db_.reset();
    database_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // A server over `url`; its port.
  uint16_t Start(const std::string& url) {
    const uint16_t port = test_support::FreePort();
    test_support::ServerSettings settings;
    settings.env["PAINEL_CHAVES"] = dir_ + "/chaves";
    settings.env["PAINEL_RECONFERIR_S"] = "1";
    servers_.push_back(test_support::StartServerProcess(NPS_SERVER_BINARY, port, url, settings));
    // An EXPECT because the ASSERT macros return without a value and cannot be used in a function
    // that returns one. Callers check the new entry of servers_ themselves.
    EXPECT_TRUE(servers_.back());
    return port;
  }
  // Uses the database's clock, because the value is compared with times kept in the database. The
  // text includes the UTC offset, so it names the same instant in a session with another time
  // zone.
  std::string Now() { return db_->Value("SELECT now()::text").value_or(""); }
  int Read(uint16_t port, const std::string& target) {
    auto r = Fetch(port, "GET", target, {{"Authorization", "Bearer " + key_}});
    return r ? r->status : -1;
  }
  // Waits until every listed month of the table in the session time zone of `db` is ready and
  // was read from the product table after `since` (the first dashboard read lists them).
  bool WaitReadAfter(PgTestConnection& db, const std::string& since) {
    // The first count is of months still pending: not ready, or last read no later than `since`.
    // The second is the total, without which an empty list would look finished before the first
    // dashboard read has listed any month.
    const std::string sql =
        "SELECT count(*) FILTER (WHERE NOT pronto OR conferido_em <= $2::timestamptz),"
        " count(*) FROM painel.meses WHERE tabela = $1 AND fuso = current_setting('TimeZone')";
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      auto rows = db.Query(sql, {table_, since});
      if (!rows.empty() && rows[0][0] == "0" && rows[0][1] != "0") return true;
    }
    return false;
  }
  // The figures of a few views beside nps-report's; every view is one this server has not
  // been asked for (the summaries are shared for 10 s per view), by its period.
  void ExpectViewsMatchReport(uint16_t port, const std::string& url = "") {
    const std::string database_url = url.empty() ? database_->url() : url;
    const int n = ++views_;
    // Each call moves the ends of the periods by one day: the first asks up to 1 May and from 11
    // January, the second up to 2 May and from 12 January. The remainder keeps the start between
    // 10 and 29 January, so the views begin in the middle of a month, which cannot be answered
    // from whole months alone.
    const std::string ate_mensal = Day("2024-04-30", n), de_semanal = Day("2024-01-10", n % 20);
    struct View {
      std::string query;
      std::vector<std::string> report_args;
    };
    const std::vector<View> views = {
        {"de=2024-01-01&ate=" + ate_mensal,
         {"--from", "2024-01-01", "--to", ate_mensal, "--by", "month"}},
        {"de=" + de_semanal + "&ate=2024-03-20",
         {"--from", de_semanal, "--to", "2024-03-20", "--by", "week"}},
        {"de=2024-01-01&ate=" + ate_mensal + "&inquilino=t2",
         {"--from", "2024-01-01", "--to", ate_mensal, "--by", "month", "--tenant", "t2"}},
        {"de=" + de_semanal + "&ate=2024-03-31&inquilino=t1",
         {"--from", de_semanal, "--to", "2024-03-31", "--by", "week", "--tenant", "t1"}},
    };
    for (const View& view : views) {
      SCOPED_TRACE(view.query);
      ExpectFiguresOfReport(port, produto_, key_, view.query, view.report_args, database_url);
    }
  }
  static std::string Day(const std::string& from, int days) {
    auto date = *reports::ParseDate(from);
    return reports::FormatDate(std::chrono::sys_days(date) + std::chrono::days(days));
  }
  // The version changes when a month is marked as altered, which is how the tests see which months
  // nps-admin touched. "none" stands for a month that is not listed in this session's time zone.
  std::string Versao(const std::string& mes) {
    return db_
        ->Value(
            "SELECT versao::text FROM painel.meses WHERE tabela = $1 AND mes = $2::date"
            " AND fuso = current_setting('TimeZone')",
            {table_, mes})
        .value_or("none");
  }
  tools_test::ToolResult Admin(std::vector<std::string> args) {
    return tools_test::RunTool({NPS_ADMIN_BINARY, std::move(args), database_->url()});
  }

  std::string dir_, key_, produto_, table_;
  std::unique_ptr<test_support::ScratchDatabase> database_;
  std::unique_ptr<PgTestConnection> db_;
  std::vector<std::unique_ptr<test_support::ChildProcess>> servers_;
  // Counts the calls within one test, across its servers, and feeds the shifting periods above.
  int views_ = 0;
};

// January to April 2024: three tenants, one renamed in February, answers on the edges of
// months, one without a score, one request never answered, one invalid row.
const std::vector<Row> kResumosRows = {
    {"t1", "Um", "respondido", 10, "2024-01-03 10:00", "2024-01-03 10:05"},
    {"t1", "Um", "respondido", 6, "2024-01-20 10:00", "2024-01-21 10:05"},
    {"t1", "Um novo", "respondido", 9, "2024-02-10 10:00", "2024-02-10 10:05"},
    {"t1", "Um novo", "pedido", std::nullopt, "2024-02-11 10:00", std::nullopt},
    {"t2", "Dois", "respondido", 3, "2024-01-31 23:59", "2024-02-01 00:00:01"},
    {"t2", "Dois", "respondido", 8, "2024-02-29 23:00", "2024-02-29 23:59:59"},
    {"t2", "Dois", "respondido", std::nullopt, "2024-03-05 10:00", "2024-03-05 10:01"},
    {"t3", "Três", "respondido", 7, "2024-03-15 10:00", "2024-03-15 10:05"},
    {"t3", "Três", "respondido", 1, "2024-04-01 00:00", "2024-04-01 00:00"},
    {"t3", "Três", "pedido", std::nullopt, "2024-04-30 23:59:59", std::nullopt},
    {"t3", "Três", "respondido", 10, "2024-04-10 10:00", "2024-04-10 10:00", false},
};

TEST_F(PainelResumosTest, FiguresStayNpsReportsWhileOldRowsChange) {
  // The rows arrive after the start, as for a product that begins while the server runs.
  const uint16_t port = Start(database_->url());
  ASSERT_TRUE(servers_.back());
  Insert(*db_, table_, kResumosRows);
  // Taken after the insert, so a month read later than this has seen the rows.
  const std::string loaded = Now();
  // The first read of a product lists its months; the refresher fills them.
  ASSERT_EQ(Read(port, "/painel/" + produto_ + "/resumo.json"), 200);
  ASSERT_TRUE(WaitReadAfter(*db_, loaded)) << servers_.back()->Stderr();
  // There is one row for each tenant and month with something to count. The t2 request made on 31
  // January and answered on 1 February belongs to both months: the request to the first, the
  // answer to the second.
  EXPECT_EQ(
      db_->Value("SELECT count(*)::text FROM painel.inquilinos_mes WHERE tabela = $1", {table_}),
      "7")
      << "January: t1, t2; February: t1 (its new name), t2; March: t2, t3; April: t3";
  {
    SCOPED_TRACE("summarised");
    ExpectViewsMatchReport(port);
  }

  struct Change {
    std::string name;
    std::function<void()> make;
  };
  // Changes by other means than nps-admin show once their month is read again.
  const std::vector<Change> later = {
      {"an old answer scored again through the survey",
       [&] {
         // u2 is the second row of the list, t1's score of 6 answered on 21 January. The survey's
         // route changes it to 2.
         const std::string id =
             db_->Value("SELECT id::text FROM " + table_ + " WHERE usuario_codigo = 'u2'")
                 .value_or("");
         auto r = Fetch(port, "PATCH", "/api/nps/" + produto_ + "/" + id,
                        {{"Content-Type", "application/json"}}, R"({"nota":2})");
         ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no reply");
       }},
      {"valida set false by SQL",
       [&] { db_->Query("UPDATE " + table_ + " SET valida = false WHERE usuario_codigo = 'u8'"); }},
      {"an answer written into a summarised month by SQL",
       [&] {
         // Insert begins its numbering again, so this is t2's u1. The erase further down names u5
         // and does not touch it.
         Insert(*db_, table_,
                {{"t2", "Dois", "respondido", 9, "2024-02-15 08:00", "2024-02-16 09:00"}});
       }},
  };
  for (const Change& change : later) {
    SCOPED_TRACE(change.name);
    change.make();
    // Read after the change was made. Taken before it, a refresh that ran in between could satisfy
    // the wait without having seen the change.
    const std::string changed = Now();
    ASSERT_TRUE(WaitReadAfter(*db_, changed));
    ExpectViewsMatchReport(port);
  }

  // nps-admin marks the months it changes: exact at once.
  const std::string january = Versao("2024-01-01"), february = Versao("2024-02-01");
  {
    SCOPED_TRACE("nps-admin invalidate");
    // Both tenant and user are needed to pick one row: t2 has a u1 as well by now. There is no
    // wait before the figures are compared, because a marked month must not be served from its old
    // summary.
    auto done = Admin({"invalidate", "--produto", produto_, "--tenant", "t1", "--user", "u1"});
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_NE(Versao("2024-01-01"), january) << "January is marked";
    // The refresher may well have read February again in the meantime, so a plain reread of an
    // unchanged month has to leave its version alone.
    EXPECT_EQ(Versao("2024-02-01"), february) << "February is untouched";
    ExpectViewsMatchReport(port);
  }
  {
    SCOPED_TRACE("nps-admin erase");
    // u5: requested on 31 January, answered on 1 February.
    auto done = Admin({"erase", "--produto", produto_, "--tenant", "t2", "--user", "u5"});
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_NE(Versao("2024-02-01"), february) << "February is marked";
    ExpectViewsMatchReport(port);
  }
  {
    SCOPED_TRACE("a new answer through the survey, in the month that is running");
    // Goes the way a real survey does: the request creates a row and returns its id, and the
    // answer is then saved under that id.
    auto granted = Fetch(
        port, "POST", "/api/nps/pedido", {{"Content-Type", "application/json"}},
        R"({"produto_nome":")" + produto_ +
            R"(","inquilino_codigo":"t2","inquilino_nome":"Dois","usuario_codigo":"novo","usuario_nome":"Nova"})");
    ASSERT_TRUE(granted && granted->status == 200) << (granted ? granted->body : "no reply");
    std::smatch id;
    ASSERT_TRUE(std::regex_search(granted->body, id, std::regex("\"id\":\"([0-9a-f-]{36})\"")));
    auto saved = Fetch(port, "PATCH", "/api/nps/" + produto_ + "/" + id[1].str(),
                       {{"Content-Type", "application/json"}}, R"({"nota":10,"finalizar":true})");
    ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : "no reply");
    // The database's date, so that the period ends on the day the server and the report also take
    // as today.
    const std::string today = db_->Value("SELECT current_date::text").value_or("");
    ExpectFiguresOfReport(port, produto_, key_, "de=2024-01-01&ate=" + today,
                          {"--from", "2024-01-01", "--to", today, "--by", "month"},
                          database_->url());
    ExpectFiguresOfReport(
        port, produto_, key_, "de=2024-01-01&ate=" + today + "&inquilino=t2",
        {"--from", "2024-01-01", "--to", today, "--by", "month", "--tenant", "t2"},
        database_->url());
  }
  // The server logs refresh failures with this prefix. A failure could be hidden by a later round
  // that succeeds, so the figures alone would not show it.
  EXPECT_EQ(servers_.back()->Stderr().find("painel: summaries"), std::string::npos)
      << servers_.back()->Stderr();
}

TEST_F(PainelResumosTest, TwoInstancesShareTheMonthsWithoutTrippingOverEachOther) {
  Insert(*db_, table_, kResumosRows);
  // Both servers use the same database and keep no months of their own there. Only the first is
  // asked for the product, and the second must give right figures from the months listed through
  // it.
  const uint16_t first = Start(database_->url()), second = Start(database_->url());
  ASSERT_TRUE(servers_[0] && servers_[1]);
  const std::string loaded = Now();
  ASSERT_EQ(Read(first, "/painel/" + produto_ + "/resumo.json"), 200);
  ASSERT_TRUE(WaitReadAfter(*db_, loaded));
  // Both read every month again each second: a few rounds of leases taken by either.
  const std::string again = Now();
  ASSERT_TRUE(WaitReadAfter(*db_, again));
  // Now() is evaluated when this line runs, after the previous wait has ended, so it calls for one
  // more full round.
  ASSERT_TRUE(WaitReadAfter(*db_, Now()));
  ExpectViewsMatchReport(first);
  ExpectViewsMatchReport(second);
  for (auto& server : servers_) {
    EXPECT_EQ(server->Stderr().find("painel: summaries"), std::string::npos) << server->Stderr();
  }
}

// An instant can belong to different months in different zones, so summaries are kept per time
// zone. The report gets the same URL as the server, so both cut the days alike.
TEST_F(PainelResumosTest, DaysAndMonthsFollowTheSessionTimeZone) {
  Insert(*db_, table_, kResumosRows);
  // The same database seen from São Paulo (UTC-3): 1 February 00:00:01 UTC is still January.
  const std::string paulo = database_->url() + "&options=-c%20TimeZone%3DAmerica%2FSao_Paulo";
  // WaitReadAfter looks only at months listed in its own session's time zone. The fixture's
  // connection would not find the ones this server lists, so the wait needs a connection opened
  // with the same setting.
  PgTestConnection local(paulo);
  ASSERT_EQ(local.Value("SELECT current_setting('TimeZone')"), "America/Sao_Paulo");
  const uint16_t port = Start(paulo);
  ASSERT_TRUE(servers_.back());
  const std::string loaded = Now();
  ASSERT_EQ(Read(port, "/painel/" + produto_ + "/resumo.json"), 200);
  ASSERT_TRUE(WaitReadAfter(local, loaded)) << servers_.back()->Stderr();
  ExpectViewsMatchReport(port, paulo);
}

TEST(PainelOff, WithoutKeysFileTheRouteIsTheRouters404AndABadFileStopsTheStart) {
  const uint16_t port = test_support::FreePort();
  auto server =
      test_support::StartServerProcess(NPS_SERVER_BINARY, port, test_support::TestDatabaseUrl());
  ASSERT_TRUE(server);
  for (std::string target : {"/painel", "/painel/loja/resumo.json"}) {
    auto r = Fetch(port, "GET", target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    // The router's own text, compared in full: with no keys file set, the dashboard's paths must
    // look like any unknown path, with no sign-in page to hint at them.
    EXPECT_EQ(r->body, "404 page not found\n");
  }
  server->Signal(SIGTERM);
  server->Wait(20s);

  char dir[] = "/tmp/nps-painel-bad-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/chaves";
  { std::ofstream(path) << "# ok\n" << painel::HexOf(painel::Sha256("k")) << " a *\nlixo\n"; }
  test_support::ProcessOptions options;
  options.args = {NPS_SERVER_BINARY};
  options.env["PATH"] = "/usr/bin:/bin";
  options.env["DATABASE_URL"] = test_support::TestDatabaseUrl();
  options.env["ADDR"] = "127.0.0.1:" + std::to_string(test_support::FreePort());
  options.env["PAINEL_CHAVES"] = path;
  test_support::ChildProcess bad(std::move(options));
  // The process must end by itself with status 2. Its error output has to name the faulty line, so
  // whoever edits the file knows where to look.
  EXPECT_EQ(bad.Wait(20s), 2);
  EXPECT_NE(bad.Stderr().find("line 3"), std::string::npos) << bad.Stderr();
  std::filesystem::remove_all(dir);
}

}  // namespace
