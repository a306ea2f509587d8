// The survey form as a preview, for trying the survey out without a real user's grant:
//
//   GET   /nps/{produto}/previa/form   the real form page, for a request that does not exist
//   PATCH /api/nps/{produto}/previa    a save checked as PatchResposta checks it, answered with
//                                      the fragment rendered from the body alone
//
// Nothing of a preview reaches the database: no table is made, no history is read, no row is
// written. Since nothing is stored, a preview save carries the whole answer (score, text, and
// finalizar once the preview was finished): the fragment shows what the body holds.
//
// Thread safety: immutable once built; one Previa serves every request task at once.
#pragma once

#include <memory>
#include <optional>

#include "internal/db/product_table.h"
#include "internal/nps/produtos.h"
#include "internal/nps/render.h"
#include "platform/asio/asio.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace nps {

// The {id} segment that names a preview in both addresses.
inline constexpr std::string_view kPreviaID = "previa";

class Previa {
 public:
  Previa(std::shared_ptr<const TemplateRenderer> renderer, ProdutoAllowList produtos)
      : renderer_(std::move(renderer)), produtos_(std::move(produtos)) {}

  // 400 "produto invalido" (plain text, as GetForm) | 200 the page, marked as a preview, for an
  // open request with no score and no text.
  platform::Awaitable<void> GetForm(platform::http::ResponseWriter& w,
                                    platform::http::Request& r) const;

  // 400 {"error":"produto_invalido" | "json_invalido" | <validation message> |
  // "nada_para_atualizar"} | with HX-Request: true 200 the fragment | 200 {"ok":true}.
  platform::Awaitable<void> PatchResposta(platform::http::ResponseWriter& w,
                                          platform::http::Request& r) const;

 private:
  std::optional<db::ProductTable> servedProduto(const platform::http::Request& r) const;

  std::shared_ptr<const TemplateRenderer> renderer_;
  const ProdutoAllowList produtos_;
};

}  // namespace nps
