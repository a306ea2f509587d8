#include "internal/nps/render.h"

#include "internal/nps/validate.h"
#include "platform/tmpl/value.h"

namespace nps {
namespace {

// What one execution sees: the request's data beside the page's constants.
struct formPageView {
  const FormPageData& data;
  const FormAssets& assets;
};

}  // namespace
}  // namespace nps

namespace platform::tmpl {

template <>
struct Fields<nps::Registro> {
  static constexpr std::string_view kNames[] = {
      "ID", "Status", "Nota", "Justificativa", "PedidoCriadoEm", "RespondidoEm"};
  static std::optional<Value> Get(const nps::Registro& r, std::string_view field) {
    if (field == "ID") return ValueOf(r.ID);
    if (field == "Status") return ValueOf(r.Status);
    if (field == "Nota") return ValueOf(r.Nota);
    if (field == "Justificativa") return ValueOf(r.Justificativa);
    if (field == "PedidoCriadoEm") return ValueOf(r.PedidoCriadoEm);
    if (field == "RespondidoEm") return ValueOf(r.RespondidoEm);
    return std::nullopt;
  }
};

template <>
struct Fields<nps::FormAssets> {
  static constexpr std::string_view kNames[] = {"FormCSS", "FormJS"};
  static std::optional<Value> Get(const nps::FormAssets& a, std::string_view field) {
    if (field == "FormCSS") return ValueOf(a.FormCSS);
    if (field == "FormJS") return ValueOf(a.FormJS);
    return std::nullopt;
  }
};

template <>
struct Fields<nps::formPageView> {
  static constexpr std::string_view kNames[] = {"Produto", "ID",     "Reg",
                                                "Previa",  "Assets", "MaxJustificativaBytes"};
  static std::optional<Value> Get(const nps::formPageView& v, std::string_view field) {
    if (field == "Produto") return ValueOf(v.data.Produto);
    if (field == "ID") return ValueOf(v.data.ID);
    if (field == "Reg") return ValueOf(v.data.Reg);
    if (field == "Previa") return ValueOf(v.data.Previa);
    if (field == "Assets") return ValueOf(v.assets);
    if (field == "MaxJustificativaBytes") return ValueOf(nps::kMaxJustificativaBytes);
    return std::nullopt;
  }
};

}  // namespace platform::tmpl

namespace nps {
namespace {

// Template output goes straight into the reply as it is produced.
class ReplySink final : public platform::tmpl::Sink {
 public:
  explicit ReplySink(platform::http::ResponseWriter& w) : w_(w) {}
  void Write(std::string_view data) override { w_.Write(data); }

 private:
  platform::http::ResponseWriter& w_;
};

}  // namespace

void TemplateRenderer::Render(platform::http::ResponseWriter& w, std::string_view name,
                              const FormPageData& data) const {
  ReplySink sink(w);
  formPageView view{data, assets_};
  [[maybe_unused]] auto outcome = t->Execute(sink, name, platform::tmpl::ValueOf(view));
}

std::shared_ptr<const TemplateRenderer> NewTemplateRenderer(
    std::shared_ptr<const platform::tmpl::Set> t, FormAssets assets) {
  return std::make_shared<const TemplateRenderer>(std::move(t), std::move(assets));
}

}  // namespace nps
