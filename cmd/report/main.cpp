// nps-report: the Net Promoter Score of one product over a period, for people (terminal table,
// HTML page) and programs (JSON, CSV). Reads only.
//
// Exit statuses: 0 done; 1 the database, the product or the output failed; 2 usage error or no
// DATABASE_URL.

#include <span>
#include <string>

#include "cmd/report/options.h"
#include "cmd/report/queries.h"
#include "cmd/report/render.h"
#include "internal/reports/output.h"
#include "internal/reports/tool_main.h"

namespace {

constexpr std::string_view kTool = "nps-report";

// The text format leaves the switch for the final return, so every path returns a document. With
// no default label, a compiler that checks enum switches can point out a format added later.
std::string Render(const report::Report& data, report::Format format) {
  switch (format) {
    case report::Format::kJson:
      return report::RenderJson(data);
    case report::Format::kCsv:
      return report::RenderCsv(data);
    case report::Format::kHtml:
      return report::RenderHtml(data);
    case report::Format::kText:
      break;
  }
  return report::RenderText(data);
}

platform::Awaitable<int> Run(const platform::context::Context::Ptr& ctx,
                             platform::pg::Connection& conn, const report::Options& options) {
  // Filled by position, so the order must follow the fields of ReportQuery. de and ate have the
  // same type: swapping them would still compile and turn the period around.
  report::ReportQuery query{options.produto, options.inquilino, options.de,
                            options.ate,     options.por,       options.by_tenant};
  auto data = co_await report::LoadReport(ctx, conn, query);
  if (!data) {
    reports::PrintError(kTool, data.error().message());
    co_return 1;
  }
  // The document is complete before anything is written, so a failed load leaves neither partial
  // output nor a touched HTML file.
  const std::string document = Render(*data, options.format);
  auto written = options.format == report::Format::kHtml
                     ? reports::WriteFileAtomically(options.html_path, document)
                     : reports::WriteStdout(document);
  if (!written) {
    reports::PrintError(kTool, written.error().message());
    co_return 1;
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return reports::ToolMain(
      kTool, report::kUsage, argc, argv,
      [](std::span<const std::string> args) -> platform::Result<reports::ToolRun> {
        auto options = report::ParseOptions(args);
        if (!options) return std::unexpected(options.error());
        if (options->help) return reports::ToolRun{.help = true};
        return reports::ToolRun{
            .work = [options = *options](const platform::context::Context::Ptr& ctx,
                                         platform::pg::Connection& conn) {
              return Run(ctx, conn, options);
            }};
      });
}
