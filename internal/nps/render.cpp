#include "internal/nps/render.h"

#include "platform/tmpl/value.h"

namespace platform::tmpl {

template <>
struct Fields<nps::Registro> {
  static constexpr auto kList = std::tuple{
      Field{"ID", &nps::Registro::ID},
      Field{"Status", &nps::Registro::Status},
      Field{"Nota", &nps::Registro::Nota},
      Field{"Justificativa", &nps::Registro::Justificativa},
      Field{"PedidoCriadoEm", &nps::Registro::PedidoCriadoEm},
      Field{"RespondidoEm", &nps::Registro::RespondidoEm},
  };
};

template <>
struct Fields<nps::FormPageData> {
  static constexpr auto kList = std::tuple{
      Field{"Produto", &nps::FormPageData::Produto},
      Field{"ID", &nps::FormPageData::ID},
      Field{"Reg", &nps::FormPageData::Reg},
  };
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
  [[maybe_unused]] auto outcome = t->Execute(sink, name, platform::tmpl::ValueOf(data));
}

std::shared_ptr<const TemplateRenderer> NewTemplateRenderer(
    std::shared_ptr<const platform::tmpl::Set> t) {
  return std::make_shared<const TemplateRenderer>(std::move(t));
}

}  // namespace nps
