/*
 * Test fixtures reach PostgreSQL here through a blocking libpq connection. Query turns a failed
 * statement into a test failure, while TryExec hands the error text back; Value builds on Query.
 * ScratchDatabase opens a short-lived admin connection to create its database and another to drop
 * it, and combines UniqueName and WithDatabase to address it.
 */
#include "tests/support/pg.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

namespace test_support {

std::string TestDatabaseUrl() {
  const char* url = std::getenv("NPS_TEST_DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    ADD_FAILURE() << "NPS_TEST_DATABASE_URL is not set; run the tests through ./scripts/test";
    return "";
  }
  return url;
}

std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  // The pid separates parallel processes and the counter separates calls within one microsecond.
  // With pid 4242 and a clock of 1700000012345678 us, the first call for "scratch" gives
  // scratch_4242_12345678_0.
  return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(us % 100000000) + "_" +
         std::to_string(counter++);
}

PgTestConnection::PgTestConnection(const std::string& url) {
  conn_ = PQconnectdb(url.c_str());
  if (PQstatus(conn_) != CONNECTION_OK) {
    ADD_FAILURE() << "test database connection failed: " << PQerrorMessage(conn_);
  } else {
    // Replaces libpq's default of printing notices to stderr, which would clutter the test output.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
  }
}

PgTestConnection::~PgTestConnection() {
  if (conn_ != nullptr) PQfinish(conn_);
}

bool PgTestConnection::ok() const { return PQstatus(conn_) == CONNECTION_OK; }

std::vector<Row> PgTestConnection::Query(const std::string& sql,
                                         const std::vector<std::optional<std::string>>& params) {
  std::vector<const char*> values;
  // These pointers borrow from `params`, which outlives the call; a null pointer is how libpq
  // sends SQL NULL.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  // Without parameters the simple protocol is used, so `sql` may hold several statements;
  // PQexecParams accepts just one. The final 0 asks for results as text.
  PGresult* res = params.empty() ? PQexec(conn_, sql.c_str())
                                 : PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()),
                                                nullptr, values.data(), nullptr, nullptr, 0);
  std::vector<Row> rows;
  auto st = PQresultStatus(res);
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    ADD_FAILURE() << "query failed: " << sql << ": " << PQerrorMessage(conn_);
  } else {
    for (int r = 0; r < PQntuples(res); ++r) {
      Row row;
      for (int c = 0; c < PQnfields(res); ++c) {
        // PQgetvalue returns an empty string for NULL too, so this test is what keeps the two
        // apart.
        if (PQgetisnull(res, r, c))
          row.emplace_back(std::nullopt);
        else
          row.emplace_back(std::string(PQgetvalue(res, r, c), PQgetlength(res, r, c)));
      }
      rows.push_back(std::move(row));
    }
  }
  PQclear(res);
  return rows;
}

std::string PgTestConnection::TryExec(const std::string& sql) {
  PGresult* res = PQexec(conn_, sql.c_str());
  auto st = PQresultStatus(res);
  std::string err;
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) err = PQerrorMessage(conn_);
  PQclear(res);
  return err;
}

std::optional<std::string> PgTestConnection::Value(
    const std::string& sql, const std::vector<std::optional<std::string>>& params) {
  auto rows = Query(sql, params);
  if (rows.empty() || rows[0].empty()) return std::nullopt;
  return rows[0][0];
}

std::string WithDatabase(const std::string& url, const std::string& dbname) {
  if (url.rfind("postgres://", 0) == 0 || url.rfind("postgresql://", 0) == 0) {
    size_t scheme_end = url.find("://") + 3;
    size_t path = url.find('/', scheme_end);
    size_t query = url.find('?', scheme_end);
    std::string rest = query == std::string::npos ? "" : url.substr(query);
    std::string base = url.substr(0, std::min(path, query));
    return base + "/" + dbname + rest;
  }
  // libpq lets the last of repeated keywords win, so this overrides an earlier dbname.
  return url + " dbname=" + dbname;
}

ScratchDatabase::ScratchDatabase(const std::string& prefix) : name_(UniqueName(prefix)) {
  PgTestConnection admin;
  // The name goes in unquoted and is folded to lower case, while the url keeps its case, so
  // `prefix` must be a plain lower-case identifier.
  admin.Query("CREATE DATABASE " + name_);
  url_ = WithDatabase(TestDatabaseUrl(), name_);
}

ScratchDatabase::~ScratchDatabase() {
  PgTestConnection admin;
  // FORCE ends sessions still open on the database, which would otherwise block the drop.
  admin.TryExec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

}  // namespace test_support
