/*
 * Exposes the survey records to templates by field name and streams a template's output into an
 * HTTP reply. Render wraps the page data as a template value, and the output passes through a sink
 * to the response writer without being collected here first.
 */
#include "internal/nps/render.h"

#include "platform/tmpl/value.h"

namespace platform::tmpl {

template <>
struct Fields<nps::Registro> {
  // Keep these names and the comparisons in Get in step, letter for letter.
  static constexpr std::string_view kNames[] = {
      "ID", "Status", "Nota", "Justificativa", "PedidoCriadoEm", "RespondidoEm"};
  static std::optional<Value> Get(const nps::Registro& r, std::string_view field) {
    if (field == "ID") return ValueOf(r.ID);
    if (field == "Status") return ValueOf(r.Status);
    if (field == "Nota") return ValueOf(r.Nota);
    if (field == "Justificativa") return ValueOf(r.Justificativa);
    if (field == "PedidoCriadoEm") return ValueOf(r.PedidoCriadoEm);
    if (field == "RespondidoEm") return ValueOf(r.RespondidoEm);
    // An unknown name, such as "nota" in lower case, yields nullopt.
    return std::nullopt;
  }
};

template <>
struct Fields<nps::FormPageData> {
  static constexpr std::string_view kNames[] = {"Produto", "ID", "Reg"};
  static std::optional<Value> Get(const nps::FormPageData& d, std::string_view field) {
    if (field == "Produto") return ValueOf(d.Produto);
    if (field == "ID") return ValueOf(d.ID);
    // Nests the whole record, so the specialisation for Registro must stay declared above this
    // use.
    if (field == "Reg") return ValueOf(d.Reg);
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
  // Borrowed, so the writer must outlive the sink; Render keeps the sink on its stack for one
  // call.
  platform::http::ResponseWriter& w_;
};

}  // namespace

void TemplateRenderer::Render(platform::http::ResponseWriter& w, std::string_view name,
                              const FormPageData& data) const {
  ReplySink sink(w);
  [[maybe_unused]] auto outcome = t->Execute(sink, name, platform::tmpl::ValueOf(data));
}

std::shared_ptr<const TemplateRenderer> NewTemplateRenderer(
    std::shared_ptr<const platform::tmpl::Set> t) {
  return std::make_shared<const TemplateRenderer>(std::move(t));
}

}  // namespace nps
