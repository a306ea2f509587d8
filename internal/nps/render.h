// Rendering the form templates into replies.
#pragma once

#include <memory>
#include <string_view>

#include "internal/nps/records.h"
#include "platform/http/response_writer.h"
#include "platform/tmpl/set.h"

namespace nps {

// Holds the template set loaded at start-up (read-only; safe for concurrent use).
class TemplateRenderer {
 public:
  explicit TemplateRenderer(std::shared_ptr<const platform::tmpl::Set> t) : t(std::move(t)) {}

  // Executes the template `name` with `data`, writing the output into `w` as it is produced.
  // The outcome is discarded: a failure leaves whatever was written before it (nothing, when
  // the template is missing or its preparation failed). Sets no header: the caller sets the
  // content type first.
  void Render(platform::http::ResponseWriter& w, std::string_view name,
              const FormPageData& data) const;

 private:
  std::shared_ptr<const platform::tmpl::Set> t;
};

std::shared_ptr<const TemplateRenderer> NewTemplateRenderer(
    std::shared_ptr<const platform::tmpl::Set> t);

}  // namespace nps
