#include "internal/nps/render.h"

#include "internal/nps/validate.h"
#include "platform/text/url.h"
#include "platform/tmpl/value.h"

namespace nps {
namespace {

// What one execution sees: the request's data beside the page's constants.
struct formPageView {
  const FormPageData& data;
  const FormAssets& assets;
  const Idioma& idioma;
  bool padrao;  // Portuguese: no script words, no language in the save address
};

}  // namespace
}  // namespace nps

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
      Field{"Previa", &nps::FormPageData::Previa},
  };
};

template <>
struct Fields<nps::FormAssets> {
  static constexpr auto kList = std::tuple{
      Field{"FormCSS", &nps::FormAssets::FormCSS},
      Field{"FormJS", &nps::FormAssets::FormJS},
  };
};

// The request's fields, then the page's constants.
template <>
struct Fields<nps::formPageView> {
  static constexpr std::string_view kNames[] = {
      "Produto", "ID",     "Reg", "Previa", "Assets",        "MaxJustificativaBytes",
      "T",       "Idioma", "RTL", "Textos", "IdiomaConsulta"};
  static std::optional<Value> Get(const nps::formPageView& v, std::string_view field) {
    if (field == "Assets") return ValueOf(v.assets);
    if (field == "MaxJustificativaBytes") return ValueOf(nps::kMaxJustificativaBytes);
    if (field == "T") return v.idioma.Pagina;
    if (field == "Idioma") return Value::Ref(v.idioma.Tag);
    if (field == "RTL") return Value(v.idioma.RTL);
    if (field == "Textos") return v.padrao ? Value::Ref("") : Value::Ref(v.idioma.TextosJSON);
    if (field == "IdiomaConsulta") return v.padrao ? Value::Ref("") : Value::Ref(v.idioma.Consulta);
    return ValueOf(v.data).Field(field);
  }
};

}  // namespace platform::tmpl

namespace nps {
namespace {

// A page is gathered whole and handed to the reply in one write: a template produces it in a
// few hundred pieces of tens of bytes, and each write into the reply passes the compression
// stage's checks and buffer on its own, which cost more than the copy into this buffer. An
// execution never suspends, so one buffer a thread serves every page of that thread; a buffer
// that once held an outsized page is let go of, so it does not stay pinned.
constexpr size_t kPageReserve = 16 * 1024;
constexpr size_t kKeptPageCapacity = 64 * 1024;

class PageSink final : public platform::tmpl::Sink {
 public:
  PageSink() : page_(threadPage()) {
    page_.clear();
    page_.reserve(kPageReserve);
  }
  ~PageSink() override {
    if (page_.capacity() > kKeptPageCapacity) std::string().swap(page_);
  }
  void Write(std::string_view data) override { page_.append(data); }
  // Sends what was gathered; nothing when the execution wrote nothing.
  void WriteTo(platform::http::ResponseWriter& w) const {
    if (!page_.empty()) w.Write(page_);
  }

 private:
  static std::string& threadPage() {
    thread_local std::string page;
    return page;
  }

  std::string& page_;
};

}  // namespace

void TemplateRenderer::Render(platform::http::ResponseWriter& w, std::string_view name,
                              const FormPageData& data) const {
  const Idioma* idioma = idiomas_->Find(data.Idioma);
  if (idioma == nullptr) idioma = &idiomas_->Padrao();
  formPageView view{data, assets_, *idioma, idioma->Tag == kIdiomaPadrao};
  PageSink sink;
  // A failure keeps what was produced before it, as when pieces went out one by one.
  [[maybe_unused]] auto outcome = t->Execute(sink, name, platform::tmpl::ValueOf(view));
  sink.WriteTo(w);
}

std::string IdiomaPedido(std::string_view raw_query) {
  return platform::text::QueryValue(raw_query, "idioma").value_or("");
}

std::shared_ptr<const TemplateRenderer> NewTemplateRenderer(
    std::shared_ptr<const platform::tmpl::Set> t, FormAssets assets,
    std::shared_ptr<const Idiomas> idiomas) {
  return std::make_shared<const TemplateRenderer>(std::move(t), std::move(assets),
                                                  std::move(idiomas));
}

}  // namespace nps
