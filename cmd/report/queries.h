// The statements of nps-report. Each is one parameterised statement over one product table;
// LoadReport runs them in one read-only snapshot, so that every figure describes the same state.
#pragma once

#include <optional>
#include <string>

#include "cmd/report/report.h"
#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/context/context.h"
#include "platform/pg/connection.h"

namespace report {

struct ReportQuery {
  std::string produto;  // as given on the command line
  std::optional<std::string> inquilino;
  std::optional<std::string> de;   // YYYY-MM-DD; default: 89 days before `ate`
  std::optional<std::string> ate;  // YYYY-MM-DD; default: the database's current date
  Granularity por = Granularity::kWeek;
  bool by_tenant = false;
};

// Fails with "produto desconhecido: <produto>" when the product has no table, with the
// server's error otherwise. Leaves the connection outside any transaction on success.
platform::Awaitable<platform::Result<Report>> LoadReport(const platform::context::Context::Ptr& ctx,
                                                         platform::pg::Connection& conn,
                                                         const ReportQuery& query);

}  // namespace report
