/*
 * Serves the dashboard over HTTP: signing in and out, the product list, and each product's summary
 * and answers as pages, JSON or CSV. Product requests pass through Abrir, which authenticates,
 * checks the key's permission, parses the filter and finds the table; when it returns nothing, the
 * reply has already been written and the handler must stop. Summaries come from a cache filled by
 * coalesced loads, while answers are read from the database on each request. Via decides whether
 * errors are pages or JSON. Connections are given back before a reply is rendered, so a slow
 * reader does not hold one.
 */
#include "internal/painel/handlers.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>

#include "internal/painel/filters.h"
#include "internal/painel/indexes.h"
#include "internal/painel/queries.h"
#include "internal/painel/summary_refresher.h"
#include "internal/painel/views.h"
#include "internal/reports/product_tables.h"
#include "platform/http/body.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"
#include "platform/net/ip.h"
#include "platform/os/read_file.h"
#include "platform/tmpl/sink.h"

namespace painel {

using platform::Awaitable;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kJson = "application/json";
// As strict as the survey form's: nothing but the dashboard's own stylesheet; no script at all.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; base-uri 'none'; "
    "frame-ancestors 'none'";
// Rows for one page of answers, in HTML and JSON alike; the CSV export uses the larger batch
// below.
constexpr int kPageSize = 50;
constexpr int kCsvBatch = 1000;
constexpr size_t kMaxFormBytes = 4096;
// ResumoDe maps a summary to a slot by its hash modulo this number. With 1 every key falls in slot
// 0, so different summaries load one after another; raising it lets that many run at once, each
// using the pool.
constexpr size_t kLoadSlots = 1;

// Decides both the cookie's name and the scheme SameOrigin expects, so signing in, reading the
// cookie and signing out have to see the same value.
Transport TransportOf(const Request& r) {
  return r.headers.Get("X-Forwarded-Proto") == "https" ? Transport::kSecure : Transport::kPlain;
}

// The key under which failed attempts are counted. Requests with no known address share the "?"
// entry, and so share one count.
std::string ClientAddress(const Request& r) {
  return r.remote_ip ? platform::net::FormatIP(*r.remote_ip) : std::string("?");
}

// Must run before WriteHeader, like any header change. "no-store" keeps readers' results out of
// browser and proxy caches.
void PageHeaders(ResponseWriter& w, std::string_view type) {
  auto& h = w.Header();
  h.Set("Content-Type", type);
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "same-origin");
  h.Set("Content-Security-Policy", kContentSecurityPolicy);
}

// `code` is either a fixed word such as "indisponivel" or a whole message from ParseFiltro;
// AppendJson handles the escaping, so callers pass plain text.
void WriteJsonError(ResponseWriter& w, int status, std::string_view code) {
  PageHeaders(w, kJson);
  std::string body = "{\"error\":";
  platform::json::AppendJson(body, code);
  body += "}\n";
  w.WriteHeader(status);
  w.Write(body);
}

// "Bearer <token>", the scheme in any case (it is case-insensitive).
bool IsBearer(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer ";
  // Needs at least one character after the space, so "Bearer " alone is no bearer header and
  // Autenticar goes on to the cookie.
  if (authorization.size() <= kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) return false;
  }
  return true;
}

// Whether a POST comes from the dashboard's own pages: an Origin, when sent, must be this
// server's own; without one, Fetch metadata must not say another site sent it. Clients that
// send neither (scripts, curl) are no browser a cross-site form could drive.
bool SameOrigin(const Request& r) {
  std::string_view origin = r.headers.Get("Origin");
  if (!origin.empty()) {
    const std::string scheme = TransportOf(r) == Transport::kSecure ? "https://" : "http://";
    // The comparison is exact, port included, so an Origin of "null" is refused too.
    return origin == scheme + std::string(r.headers.Get("Host"));
  }
  std::string_view site = r.headers.Get("Sec-Fetch-Site");
  return site.empty() || site == "same-origin" || site == "none";
}

// A path to return to after signing in: only the dashboard's own pages.
std::string SafeVolta(std::string_view volta) {
  // "//" is refused anywhere, even in the query, and a backslash as well because browsers read it
  // as a slash. "/painel" itself fails the prefix test but comes back as the same path.
  if (!volta.starts_with("/painel/") || volta.find("//") != std::string_view::npos ||
      volta.find('\\') != std::string_view::npos) {
    return "/painel";
  }
  for (char c : volta) {
    // The result goes into a Location header, where a line break would start another header. The
    // cast matters where char is signed: bytes of 0x80 and above would otherwise compare as
    // negative and be refused.
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return "/painel";
  }
  return std::string(volta);
}

class WriterSink final : public platform::tmpl::Sink {
 public:
  explicit WriterSink(ResponseWriter& w) : w_(w) {}
  void Write(std::string_view data) override { w_.Write(data); }

 private:
  ResponseWriter& w_;
};

// One load of a summary into the cache. Everything by value: the run may outlive the request
// that started it.
Awaitable<platform::Status> LoadIntoCache(platform::context::Context::Ptr ctx,
                                          std::shared_ptr<platform::pg::Pool> pool,
                                          std::shared_ptr<ResumoCache> cache,
                                          std::shared_ptr<platform::sync::KeyedLock> slots,
                                          std::string slot, std::string key, db::ProductTable table,
                                          Filtro filtro, bool resumos) {
  // A reader who came while the last run was in flight finds its result here.
  if (cache->Get(key, ResumoCache::Clock::now())) co_return platform::Status();
  // The guard lives until the coroutine returns, so the slot covers both the query and the Put.
  auto guard = co_await slots->Acquire(ctx, slot);
  if (!guard) co_return std::unexpected(guard.error());
  auto resumo = co_await LoadResumo(ctx, *pool, table, filtro, resumos);
  if (!resumo) co_return std::unexpected(resumo.error());
  // Stored as shared and const: several requests may render the same summary at once, and one that
  // holds it keeps it even if the cache drops it.
  cache->Put(key, std::make_shared<const Resumo>(std::move(*resumo)), ResumoCache::Clock::now());
  co_return platform::Status();
}

}  // namespace

// `key` points into `keys`. Holding the set means a reload of the keys during the request cannot
// leave the pointer dangling. A null `key` means no reader was recognised.
struct Painel::Leitor {
  std::shared_ptr<const KeySet> keys;  // keeps `key` alive
  const AccessKey* key = nullptr;
};

// What Abrir establishes for a product request. Once it is returned, `leitor.key` is not null and
// allows `produto`, and the filter has been validated.
struct Painel::Acesso {
  Leitor leitor;
  std::string produto;
  db::ProductTable table;
  Filtro filtro;
};

platform::Result<std::shared_ptr<const platform::tmpl::Set>> ParsePainelTemplates(
    std::string_view dir) {
  std::shared_ptr<platform::tmpl::Set> set = platform::tmpl::Set::New();
  // dict KEY VALUE ...: a record for a template called with more than one value.
  auto dict =
      [](std::span<const platform::tmpl::Value> args) -> platform::Result<platform::tmpl::Value> {
    // The arguments go in twos below, so an odd count would read past the end at args[i + 1].
    if (args.size() % 2 != 0) return platform::Fail("dict: want pairs of name and value");
    platform::tmpl::ValueMap map;
    for (size_t i = 0; i < args.size(); i += 2) {
      auto name = platform::tmpl::StringArg(args, i);
      if (!name) return std::unexpected(name.error());
      map[std::string(*name)] = args[i + 1];
    }
    return platform::tmpl::Value(std::move(map));
  };
  if (auto funcs = set->Funcs({{"dict", platform::tmpl::Func{dict}}}); !funcs) {
    return platform::Fail(funcs.error());
  }
  std::vector<std::string> names;
  if (DIR* d = ::opendir(std::string(dir).c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      // Longer than five characters, so a file called just ".html" is skipped.
      if (name.size() > 5 && name.ends_with(".html")) names.emplace_back(name);
    }
    ::closedir(d);
  }
  // A directory that cannot be opened ends up here too, so a wrong path fails at loading instead
  // of at the first page.
  if (names.empty()) {
    return platform::Fail("template: pattern matches no files: \"" + std::string(dir) +
                          "/*.html\"");
  }
  // readdir gives no particular order. Sorting makes parsing, and which error is reported first,
  // the same on every machine.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = std::string(dir) + "/" + name;
    auto text = platform::os::ReadFile(path);
    if (!text) return platform::Fail(text.error().Wrap("read " + path));
    if (auto parsed = set->Parse(name, *text); !parsed) return platform::Fail(parsed.error());
  }
  return std::shared_ptr<const platform::tmpl::Set>(std::move(set));
}

// Members are initialised in the order the class declares them, so `options_` has to stay declared
// before `sessions_`, which reads the secret from it after the move.
Painel::Painel(PainelOptions options) : options_(std::move(options)), sessions_(options_.secret) {}

std::shared_ptr<platform::http::Router> Painel::Routes() const {
  auto group = std::make_shared<platform::http::Router>();
  // Wraps a member function as a route handler. The handlers keep `this`, so the Painel must
  // outlive the router returned here.
  auto bind = [this](auto method) {
    return [this, method](ResponseWriter& w, Request& r) { return (this->*method)(w, r); };
  };
  group->Get("/", bind(&Painel::Inicio));
  group->Post("/entrar", bind(&Painel::Entrar));
  group->Post("/sair", bind(&Painel::Sair));
  group->Get("/{produto}", bind(&Painel::Produto));
  group->Get("/{produto}/respostas", bind(&Painel::Respostas));
  group->Get("/{produto}/respostas.csv", bind(&Painel::RespostasCsv));
  group->Get("/{produto}/resumo.json", bind(&Painel::ResumoJson));
  group->Get("/{produto}/respostas.json", bind(&Painel::RespostasJson));
  return group;
}

void Painel::Render(ResponseWriter& w, int status, std::string_view name,
                    const platform::tmpl::Value& data) const {
  PageHeaders(w, kHtml);
  // Rendered whole before the status goes out, so a template failure is a 500, not half a page.
  platform::tmpl::StringSink out;
  // Nothing has been sent at this point, so the HTML content type set above can still be replaced
  // for the plain-text error.
  if (auto done = options_.templates->Execute(out, name, data); !done) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(500);
    w.Write("erro interno\n");
    return;
  }
  w.WriteHeader(status);
  w.Write(out.str());
}

// Used both for a product that does not exist and for one the key may not see, with the same
// words, so a reply does not reveal which of the two it was.
void Painel::NaoEncontrado(ResponseWriter& w, Via via, std::string_view leitor) const {
  if (via == Via::kMachine) {
    WriteJsonError(w, 404, "nao_encontrado");
    return;
  }
  Render(w, 404, "aviso.html",
         AvisoView(leitor, "Produto não encontrado",
                   "Não há produto com esse nome entre os que a sua chave pode ver."));
}

// The 503 for a database that could not be read, kept apart from the 404 so that a passing failure
// does not look like a missing product.
void Painel::Indisponivel(ResponseWriter& w, Via via, std::string_view leitor) const {
  if (via == Via::kMachine) {
    WriteJsonError(w, 503, "indisponivel");
    return;
  }
  Render(w, 503, "aviso.html",
         AvisoView(leitor, "Dados indisponíveis",
                   "Não foi possível ler os resultados agora. Tente de novo em alguns instantes."));
}

// Finds who is asking, or writes the refusal itself and returns nullopt. A bearer header counts
// only for Via::kMachine; without one, machine routes accept the session cookie too, which lets a
// signed-in browser open the CSV and JSON links.
Awaitable<std::optional<Painel::Leitor>> Painel::Autenticar(ResponseWriter& w, Request& r,
                                                            Via via) const {
  Leitor leitor{options_.keys->Current(), nullptr};
  std::string_view authorization = r.headers.Get("Authorization");
  if (via == Via::kMachine && IsBearer(authorization)) {
    const std::string address = ClientAddress(r);
    const auto now = FailureLimiter::Clock::now();
    // Checked before the key is looked up, so an address that is waiting gets a 429 even with a
    // right key, and learns nothing about the key it sent.
    if (int64_t wait = limiter_.RetryAfter(address, now); wait > 0) {
      w.Header().Set("Retry-After", std::to_string(wait));
      WriteJsonError(w, 429, "muitas_tentativas");
      co_return std::nullopt;
    }
    // Skips the 7 characters of "bearer ", which IsBearer has just matched.
    leitor.key = leitor.keys->Find(authorization.substr(7));
    if (leitor.key != nullptr) co_return leitor;
    // A wrong bearer key is counted and goes on to the 401 below; the cookie is not tried after
    // it.
    limiter_.RecordFailure(address, now);
  } else if (auto cookie =
                 CookieValue(r.headers.Get("Cookie"), SessionCookieName(TransportOf(r)))) {
    if (auto id = sessions_.Verify(*cookie, std::chrono::system_clock::now())) {
      // The cookie carries an ID and not the key itself. It is looked up in the current set, so
      // once a key is gone from there its sessions stop being recognised.
      leitor.key = leitor.keys->FindBySessionID(*id);
      if (leitor.key != nullptr) co_return leitor;
    }
  }
  if (via == Via::kMachine) {
    w.Header().Set("WWW-Authenticate", "Bearer realm=\"painel\"");
    WriteJsonError(w, 401, "nao_autorizado");
  } else {
    // The address asked for goes into the form as the place to return to, so signing in leads back
    // to the same product and filter.
    Render(w, 401, "entrar.html", EntrarView("", SafeVolta(r.target)));
  }
  co_return std::nullopt;
}

// The common start of the product handlers. The steps go from cheap to costly: the key, the name
// and the filter are settled before a connection is taken from the pool. On nullopt the reply is
// already written, and the caller must not write another.
Awaitable<std::optional<Painel::Acesso>> Painel::Abrir(ResponseWriter& w, Request& r,
                                                       Via via) const {
  auto leitor = co_await Autenticar(w, r, via);
  if (!leitor) co_return std::nullopt;
  const std::string_view nome = leitor->key->Nome;
  auto named = db::ProductTable::FromProduto(r.PathValue("produto"));
  // The permission is tested on the name as FromProduto gives it back, the same one the table
  // lookup uses, not on the raw path.
  if (!named || !leitor->key->Allows(named->produto())) {
    NaoEncontrado(w, via, nome);
    co_return std::nullopt;
  }
  auto filtro = ParseFiltro(r.raw_query);
  if (!filtro) {
    if (via == Via::kMachine) {
      WriteJsonError(w, 400, filtro.error().message());
    } else {
      Render(w, 400, "aviso.html", AvisoView(nome, "Filtro inválido", filtro.error().message()));
    }
    co_return std::nullopt;
  }
  auto conn = co_await options_.pool->Acquire(r.ctx);
  if (!conn) {
    Indisponivel(w, via, nome);
    co_return std::nullopt;
  }
  auto table = co_await reports::FindProductTable(r.ctx, **conn, named->produto());
  // Given back now because the handlers take a connection of their own later; holding this one
  // meanwhile would make a request occupy two.
  conn->Reset();
  if (!table) {
    // The kind of failure is told by the start of its message, so rewording that text in reports
    // would turn these 404s into 503s. Inicio relies on the same words.
    if (table.error().message().starts_with("produto desconhecido")) {
      NaoEncontrado(w, via, nome);
    } else {
      Indisponivel(w, via, nome);
    }
    co_return std::nullopt;
  }
  IndexOnce(co_await asio::this_coro::executor, *table);
  co_return Acesso{std::move(*leitor), table->produto(), std::move(*table), std::move(*filtro)};
}

// Returns the summary for a table and filter, from the cache or by loading it. Requests that ask
// for the same key while a load is running share that run instead of each querying the database.
Awaitable<platform::Result<std::shared_ptr<const Resumo>>> Painel::ResumoDe(
    const platform::context::Context::Ptr& ctx, const db::ProductTable& table,
    const Filtro& filtro) const {
  Filtro view = filtro;
  // The cursor does not affect the summary, and FiltroQuery leaves the tenants' order and page out
  // by default. Views that differ only in those share one entry.
  view.cursor.reset();
  // The table name keeps products apart. With the default filter the query is empty, so the key is
  // the name followed by "?".
  const std::string key = table.name() + "?" + FiltroQuery(view);
  if (auto fresh = cache_->Get(key, ResumoCache::Clock::now())) co_return fresh;
  auto pool = options_.pool;
  auto cache = cache_;
  auto slots = slots_;
  const std::string slot = std::to_string(std::hash<std::string>{}(key) % kLoadSlots);
  // Built before the co_await: g++ 12 mishandles a temporary with non-trivial members inside a
  // co_await expression.
  const bool resumos = options_.resumos;
  // Captures copies and no `this` or references, since the run may go on after this request has
  // gone. It uses `run_ctx` and not the caller's `ctx` for the same reason.
  platform::sync::Coalescer::Work work = [pool, cache, slots, slot, key, table, view,
                                          resumos](const platform::context::Context::Ptr& run_ctx) {
    return LoadIntoCache(run_ctx, pool, cache, slots, slot, key, table, view, resumos);
  };
  auto loaded = co_await loads_.Run(ctx, key, std::move(work));
  if (!loaded) co_return std::unexpected(loaded.error());
  // The run reports only success or failure, so the value is fetched from the cache. It may have
  // been dropped in between, which is why a miss here is an error and not a null pointer.
  if (auto fresh = cache_->Get(key, ResumoCache::Clock::now())) co_return fresh;
  co_return platform::Fail("summary evicted before it was read");
}

// Starts the index work for a table the first time this process sees it, without making the
// request wait.
void Painel::IndexOnce(asio::any_io_executor executor, const db::ProductTable& table) const {
  {
    std::lock_guard lock(index_mu_);
    // The name goes in before the work starts, so of several requests arriving together one
    // launches it. The block ends the lock before the spawn.
    if (!indexed_.insert(table.name()).second) return;
  }
  auto pool = options_.pool;
  const bool resumos = options_.resumos;
  asio::co_spawn(
      std::move(executor),
      [pool, table, resumos]() -> Awaitable<void> {
        // A background context, because the request's own may be cancelled once its reply is sent.
        auto ctx = platform::context::Context::Background();
        auto made = co_await EnsurePainelIndexes(ctx, *pool, table);
        // A failed index is logged and the listing of months still runs: indexes affect speed, not
        // what the pages show.
        if (!made) {
          platform::log::Print("painel: index " + table.name() + ": " + made.error().message());
        }
        // A table made after the refresher's last listing gets its months now, not a minute
        // later.
        if (!resumos) co_return;
        if (auto listed = co_await ListSummaryMonths(ctx, *pool, table); !listed) {
          platform::log::Print("painel: summaries: " + table.name() + ": " +
                               listed.error().message());
        }
      },
      asio::detached);
}

// The home page: the sign-in form for a visitor without a session, the product list for the
// others. It reads the cookie itself instead of calling Autenticar because here the form is a
// normal 200, not a 401.
Awaitable<void> Painel::Inicio(ResponseWriter& w, Request& r) const {
  Leitor leitor{options_.keys->Current(), nullptr};
  if (auto cookie = CookieValue(r.headers.Get("Cookie"), SessionCookieName(TransportOf(r)))) {
    if (auto id = sessions_.Verify(*cookie, std::chrono::system_clock::now())) {
      leitor.key = leitor.keys->FindBySessionID(*id);
    }
  }
  if (leitor.key == nullptr) {
    Render(w, 200, "entrar.html", EntrarView("", "/painel"));
    co_return;
  }
  auto conn = co_await options_.pool->Acquire(r.ctx);
  if (!conn) {
    Indisponivel(w, Via::kPage, leitor.key->Nome);
    co_return;
  }
  // A database that cannot be read is no reason to show an empty list: only a product without
  // a table yet is left out.
  std::vector<db::ProductTable> tables;
  bool failed = false;
  // A key for all products lists whatever tables exist; otherwise the key's own list is walked, in
  // its order.
  if (leitor.key->Todos) {
    auto listed = co_await reports::ListProductTables(r.ctx, **conn);
    failed = !listed;
    if (listed) tables = std::move(listed->tables);
  } else {
    for (const std::string& produto : leitor.key->Produtos) {
      auto table = co_await reports::FindProductTable(r.ctx, **conn, produto);
      if (table) {
        tables.push_back(std::move(*table));
      } else if (!table.error().message().starts_with("produto desconhecido")) {
        failed = true;
        break;
      }
    }
  }
  std::vector<ProdutoNaLista> produtos;
  // After a failure the loop below has nothing to count, and the shared check after it sends the
  // 503.
  if (failed) tables.clear();
  for (const db::ProductTable& table : tables) {
    // One query at a time, since they all use the same connection. One failing count drops the
    // whole list instead of showing a product without numbers.
    auto counts = co_await LoadUltimos30Dias(r.ctx, **conn, table);
    if (!counts) {
      failed = true;
      break;
    }
    produtos.push_back({table.produto(), *counts});
  }
  conn->Reset();
  if (failed) {
    Indisponivel(w, Via::kPage, leitor.key->Nome);
    co_return;
  }
  Render(w, 200, "lista.html", ListaView(leitor.key->Nome, produtos));
}

// Exchanges a key for a session cookie. The origin comes first, then the failure limit, and both
// are decided before the body is read.
Awaitable<void> Painel::Entrar(ResponseWriter& w, Request& r) const {
  if (!SameOrigin(r)) {
    PageHeaders(w, "text/plain; charset=utf-8");
    w.WriteHeader(403);
    w.Write("origem não permitida\n");
    co_return;
  }
  const std::string address = ClientAddress(r);
  const auto now = FailureLimiter::Clock::now();
  if (int64_t wait = limiter_.RetryAfter(address, now); wait > 0) {
    w.Header().Set("Retry-After", std::to_string(wait));
    Render(w, 429, "entrar.html",
           EntrarView("Muitas tentativas com chaves erradas. Aguarde um minuto e tente de novo.",
                      "/painel"));
    co_return;
  }
  auto body = co_await platform::http::ReadAll(*r.body, kMaxFormBytes);
  std::map<std::string, std::string, std::less<>> form;
  if (body) {
    // A body that is too long, unreadable or malformed leaves the form empty. It is then treated
    // as a wrong key: a 401 and one more failure for the address.
    if (auto parsed = ParseForm(*body)) form = std::move(*parsed);
  }
  // Cleaned even though Autenticar did so when it drew the form, because the field comes back from
  // the browser and may hold anything.
  const std::string volta = SafeVolta(form.count("volta") ? form["volta"] : "");
  auto keys = options_.keys->Current();
  const AccessKey* key = form.count("chave") ? keys->Find(form["chave"]) : nullptr;
  if (key == nullptr) {
    limiter_.RecordFailure(address, now);
    Render(w, 401, "entrar.html",
           EntrarView("Chave não reconhecida. Confira se copiou a chave inteira.", volta));
    co_return;
  }
  const Transport transport = TransportOf(r);
  w.Header().Set("Set-Cookie",
                 SessionCookie(transport, sessions_.Issue(key->SessionID(),
                                                          std::chrono::system_clock::now())));
  w.Header().Set("Location", volta);
  w.Header().Set("Cache-Control", "no-store");
  // 303 makes the browser follow with a GET, so reloading the next page does not post the key
  // again.
  w.WriteHeader(303);
}

// Signs out by having the browser drop its cookie; no session is recorded here on the server. The
// name has to match the one used at sign-in, hence the same TransportOf.
Awaitable<void> Painel::Sair(ResponseWriter& w, Request& r) const {
  if (!SameOrigin(r)) {
    PageHeaders(w, "text/plain; charset=utf-8");
    w.WriteHeader(403);
    w.Write("origem não permitida\n");
    co_return;
  }
  w.Header().Set("Set-Cookie", ClearedSessionCookie(TransportOf(r)));
  w.Header().Set("Location", "/painel");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(303);
  co_return;
}

// The summary page. ResumoDe takes its own connection if it has to load, so none is held here.
Awaitable<void> Painel::Produto(ResponseWriter& w, Request& r) const {
  auto acesso = co_await Abrir(w, r, Via::kPage);
  if (!acesso) co_return;
  auto resumo = co_await ResumoDe(r.ctx, acesso->table, acesso->filtro);
  if (!resumo) {
    Indisponivel(w, Via::kPage, acesso->leitor.key->Nome);
    co_return;
  }
  Render(w, 200, "produto.html",
         ProdutoView(acesso->leitor.key->Nome, acesso->produto, acesso->filtro, **resumo));
}

Awaitable<void> Painel::ResumoJson(ResponseWriter& w, Request& r) const {
  auto acesso = co_await Abrir(w, r, Via::kMachine);
  if (!acesso) co_return;
  auto resumo = co_await ResumoDe(r.ctx, acesso->table, acesso->filtro);
  if (!resumo) {
    WriteJsonError(w, 503, "indisponivel");
    co_return;
  }
  PageHeaders(w, kJson);
  w.WriteHeader(200);
  // The qualified name picks the free function in the namespace; unqualified, it would find this
  // method.
  w.Write(painel::ResumoJson(acesso->produto, acesso->filtro, **resumo));
}

Awaitable<void> Painel::Respostas(ResponseWriter& w, Request& r) const {
  auto acesso = co_await Abrir(w, r, Via::kPage);
  if (!acesso) co_return;
  auto conn = co_await options_.pool->Acquire(r.ctx);
  if (!conn) {
    Indisponivel(w, Via::kPage, acesso->leitor.key->Nome);
    co_return;
  }
  auto pagina = co_await LoadRespostas(r.ctx, **conn, acesso->table, acesso->filtro, kPageSize);
  conn->Reset();
  if (!pagina) {
    // The bad cursor is sorted out after the load has failed, so that its message can be shown on
    // the page. With a valid or absent cursor the failure is the database's, and a 503.
    if (acesso->filtro.cursor && !ValidCursor(*acesso->filtro.cursor)) {
      Render(w, 400, "aviso.html",
             AvisoView(acesso->leitor.key->Nome, "Filtro inválido", pagina.error().message()));
    } else {
      Indisponivel(w, Via::kPage, acesso->leitor.key->Nome);
    }
    co_return;
  }
  Render(w, 200, "respostas.html",
         RespostasView(acesso->leitor.key->Nome, acesso->produto, acesso->filtro, *pagina));
}

Awaitable<void> Painel::RespostasJson(ResponseWriter& w, Request& r) const {
  auto acesso = co_await Abrir(w, r, Via::kMachine);
  if (!acesso) co_return;
  // Checked before taking a connection, so a bad cursor costs no query and gets a 400 instead of
  // the 503 used for failed loads.
  if (acesso->filtro.cursor && !ValidCursor(*acesso->filtro.cursor)) {
    WriteJsonError(w, 400, "Cursor inválido: volte à primeira página.");
    co_return;
  }
  auto conn = co_await options_.pool->Acquire(r.ctx);
  if (!conn) {
    WriteJsonError(w, 503, "indisponivel");
    co_return;
  }
  auto pagina = co_await LoadRespostas(r.ctx, **conn, acesso->table, acesso->filtro, kPageSize);
  conn->Reset();
  if (!pagina) {
    WriteJsonError(w, 503, "indisponivel");
    co_return;
  }
  PageHeaders(w, kJson);
  w.WriteHeader(200);
  w.Write(painel::RespostasJson(acesso->produto, *pagina));
}

// Exports the answers the filter selects as one CSV, sent in pieces so that memory holds one batch
// and not the whole table. A cursor in the address starts the export from there.
Awaitable<void> Painel::RespostasCsv(ResponseWriter& w, Request& r) const {
  auto acesso = co_await Abrir(w, r, Via::kMachine);
  if (!acesso) co_return;
  if (acesso->filtro.cursor && !ValidCursor(*acesso->filtro.cursor)) {
    WriteJsonError(w, 400, "Cursor inválido: volte à primeira página.");
    co_return;
  }
  // A copy, because its cursor moves on with each batch.
  Filtro filtro = acesso->filtro;
  bool started = false;
  std::string chunk;
  // Batches by cursor: each statement reads kCsvBatch rows, which go out before the next.
  while (true) {
    // Taken anew for each batch and given back before writing, so a slow download does not keep a
    // connection busy between queries.
    auto conn = co_await options_.pool->Acquire(r.ctx);
    if (!conn) break;
    auto pagina = co_await LoadRespostas(r.ctx, **conn, acesso->table, filtro, kCsvBatch);
    conn->Reset();
    if (!pagina) {
      if (!started) WriteJsonError(w, 503, "indisponivel");
      // A failure half-way cuts the reply short, so nobody mistakes it for the whole export.
      if (started) throw platform::http::AbortHandler{};
      co_return;
    }
    // The headers wait for the first batch to succeed. Until then the reply can still become a
    // 503; afterwards the status is already out.
    if (!started) {
      PageHeaders(w, "text/csv; charset=utf-8");
      w.Header().Set("Content-Disposition",
                     "attachment; filename=\"" + acesso->produto + "-respostas.csv\"");
      w.WriteHeader(200);
      w.Write(CsvHeader());
      started = true;
    }
    chunk.clear();
    for (const Resposta& resposta : pagina->respostas) AppendCsvRow(chunk, resposta);
    w.Write(chunk);
    // No next cursor means this was the last batch. With 2500 rows the loop sends 1000, 1000 and
    // 500.
    if (!pagina->proximo) co_return;
    // Waits until the batch has gone out before reading more, so rows do not pile up in memory. A
    // failed flush ends the export, as there is no one left to send to.
    if (auto flushed = co_await w.Flush(); !flushed) co_return;
    filtro.cursor = pagina->proximo;
  }
  if (!started) WriteJsonError(w, 503, "indisponivel");
}

}  // namespace painel
