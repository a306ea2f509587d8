// The results dashboard's HTTP side: sign-in, sessions, the pages and their JSON twins, the CSV
// export. Read-only over the product tables; a product a key may not see answers exactly as one
// that does not exist (404), on every route.
//
// Routes, relative to /painel:
//   GET  /                          sign-in page, or the reader's products
//   POST /entrar  (chave=...)       opens a session; POST /sair ends it
//   GET  /{produto}                 summary; /{produto}/respostas the answers;
//   GET  /{produto}/respostas.csv   every matching answer, streamed
//   GET  /{produto}/resumo.json, /{produto}/respostas.json   the twins
// The CSV and the twins take "Authorization: Bearer <key>" or the session; without either they
// answer 401 with "WWW-Authenticate: Bearer". The pages show the sign-in page instead.
//
// Proxy headers are trusted, as the rest of the chain trusts them: the client address (already
// replaced by the real-ip stage) keys the failed-attempt limit, and "X-Forwarded-Proto: https"
// makes the session cookie a __Host- cookie.
//
// Thread safety: a Painel is immutable after construction except for its limiter and key store,
// which are safe for concurrent use; handlers may run on any thread.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "internal/db/product_table.h"
#include "internal/painel/cache.h"
#include "internal/painel/key_store.h"
#include "internal/painel/rate_limit.h"
#include "internal/painel/session.h"
#include "platform/http/router/router.h"
#include "platform/pg/pool.h"
#include "platform/sync/coalesce.h"
#include "platform/sync/keyed_lock.h"
#include "platform/tmpl/set.h"

namespace painel {

// Where the dashboard's templates are read from, relative to the working directory.
inline constexpr std::string_view kTemplateDir = "web/templates/painel";

// Parses every "*.html" of `dir` into one set (each template named after its file).
platform::Result<std::shared_ptr<const platform::tmpl::Set>> ParsePainelTemplates(
    std::string_view dir);

struct PainelOptions {
  std::shared_ptr<KeyStore> keys;
  std::string secret;  // signs session cookies; at least 32 bytes
  std::shared_ptr<platform::pg::Pool> pool;
  std::shared_ptr<const platform::tmpl::Set> templates;
  // Whether the summary tables exist (EnsureSummaryTables succeeded): long periods then read
  // them for their whole months.
  bool resumos = false;
};

class Painel {
 public:
  explicit Painel(PainelOptions options);

  // The group to mount at /painel.
  std::shared_ptr<platform::http::Router> Routes() const;

  platform::Awaitable<void> Inicio(platform::http::ResponseWriter& w,
                                   platform::http::Request& r) const;
  platform::Awaitable<void> Entrar(platform::http::ResponseWriter& w,
                                   platform::http::Request& r) const;
  platform::Awaitable<void> Sair(platform::http::ResponseWriter& w,
                                 platform::http::Request& r) const;
  platform::Awaitable<void> Produto(platform::http::ResponseWriter& w,
                                    platform::http::Request& r) const;
  platform::Awaitable<void> Respostas(platform::http::ResponseWriter& w,
                                      platform::http::Request& r) const;
  platform::Awaitable<void> RespostasCsv(platform::http::ResponseWriter& w,
                                         platform::http::Request& r) const;
  platform::Awaitable<void> ResumoJson(platform::http::ResponseWriter& w,
                                       platform::http::Request& r) const;
  platform::Awaitable<void> RespostasJson(platform::http::ResponseWriter& w,
                                          platform::http::Request& r) const;

 private:
  struct Leitor;
  enum class Via { kPage, kMachine };
  struct Acesso;

  // The reader of a request, or a reply already written (sign-in page, 401, 429).
  platform::Awaitable<std::optional<Leitor>> Autenticar(platform::http::ResponseWriter& w,
                                                        platform::http::Request& r, Via via) const;
  // The reader, the product's table and the filters, or a reply already written.
  platform::Awaitable<std::optional<Acesso>> Abrir(platform::http::ResponseWriter& w,
                                                   platform::http::Request& r, Via via) const;
  void Render(platform::http::ResponseWriter& w, int status, std::string_view name,
              const platform::tmpl::Value& data) const;
  void NaoEncontrado(platform::http::ResponseWriter& w, Via via, std::string_view leitor) const;
  // The database could not answer: 503, as a page or as JSON.
  void Indisponivel(platform::http::ResponseWriter& w, Via via, std::string_view leitor) const;

  // The summary of `table` for `filtro`: from the cache when fresh, else from the database, one
  // load per view at a time, shared by the readers waiting for it, and one load of the dashboard
  // at a time (three connections), so that the pool keeps most of its connections for the survey.
  platform::Awaitable<platform::Result<std::shared_ptr<const Resumo>>> ResumoDe(
      const platform::context::Context::Ptr& ctx, const db::ProductTable& table,
      const Filtro& filtro) const;

  // Starts, once per table and process, a background run of EnsurePainelIndexes, for tables
  // created after start-up.
  void IndexOnce(asio::any_io_executor executor, const db::ProductTable& table) const;

  PainelOptions options_;
  SessionCodec sessions_;
  mutable FailureLimiter limiter_;
  std::shared_ptr<ResumoCache> cache_ = std::make_shared<ResumoCache>();
  mutable platform::sync::Coalescer loads_;
  std::shared_ptr<platform::sync::KeyedLock> slots_ = std::make_shared<platform::sync::KeyedLock>();
  mutable std::mutex index_mu_;
  mutable std::set<std::string> indexed_;  // guarded by index_mu_
};

}  // namespace painel
