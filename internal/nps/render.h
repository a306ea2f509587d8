// Rendering the form templates into replies.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/nps/form_assets.h"
#include "internal/nps/idiomas.h"
#include "internal/nps/records.h"
#include "platform/http/response_writer.h"
#include "platform/tmpl/set.h"

namespace nps {

// Holds the template set loaded at start-up and the form's static addresses (read-only; safe
// for concurrent use).
//
// The templates see the fields of FormPageData (Produto, ID, Reg, Previa) and, beside them,
// what is the same on every page: MaxJustificativaBytes (the limit ValidatePatchInput checks)
// and Assets (the addresses of the form's style and script, FormCSS and FormJS); and what the
// page's language gives: T (the templates' words, see idiomas.h), Idioma (its tag, for the lang
// attribute), RTL, and, for every language but Portuguese, Textos (the script's words as JSON)
// and IdiomaConsulta ("?idioma=<tag>", which the saves carry so the fragment comes back in the
// same language). A Portuguese page, the default, has both empty and is exactly the page the
// service served before it had languages.
class TemplateRenderer {
 public:
  TemplateRenderer(std::shared_ptr<const platform::tmpl::Set> t, FormAssets assets,
                   std::shared_ptr<const Idiomas> idiomas)
      : t(std::move(t)), assets_(std::move(assets)), idiomas_(std::move(idiomas)) {}

  // Executes the template `name` with `data` and writes the output into `w` in one piece once
  // the execution ends. The outcome is discarded: a failure leaves whatever was produced before
  // it (nothing, when the template is missing or its preparation failed). Sets no header: the
  // caller sets the content type first.
  void Render(platform::http::ResponseWriter& w, std::string_view name,
              const FormPageData& data) const;

 private:
  std::shared_ptr<const platform::tmpl::Set> t;
  FormAssets assets_;
  std::shared_ptr<const Idiomas> idiomas_;
};

// The language a form page or fragment is asked in: the query's "idioma", or "" when absent.
std::string IdiomaPedido(std::string_view raw_query);

std::shared_ptr<const TemplateRenderer> NewTemplateRenderer(
    std::shared_ptr<const platform::tmpl::Set> t, FormAssets assets,
    std::shared_ptr<const Idiomas> idiomas);

}  // namespace nps
