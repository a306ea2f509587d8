// Blocking PostgreSQL access for test fixtures and checks, through libpq, on the database that
// scripts/test starts (NPS_TEST_DATABASE_URL).
#pragma once

#include <optional>
#include <string>
#include <vector>

struct pg_conn;

namespace test_support {

// The connection string of the test database. Fails the calling test (and returns empty) when
// NPS_TEST_DATABASE_URL is not set: these tests never silently skip.
std::string TestDatabaseUrl();

// A unique suffix for names of products, tenants or databases made by one test run.
std::string UniqueName(const std::string& prefix);

using Row = std::vector<std::optional<std::string>>;

class PgTestConnection {
 public:
  explicit PgTestConnection(const std::string& url = TestDatabaseUrl());
  ~PgTestConnection();
  PgTestConnection(const PgTestConnection&) = delete;
  PgTestConnection& operator=(const PgTestConnection&) = delete;

  bool ok() const;
  // Runs `sql` with text parameters; ADD_FAILURE on error. Returns the rows as texts (NULL as
  // nullopt).
  std::vector<Row> Query(const std::string& sql,
                         const std::vector<std::optional<std::string>>& params = {});
  // Like Query, but returns the error text instead of failing (empty on success).
  std::string TryExec(const std::string& sql);
  // The single value of a one-row, one-column result (nullopt for NULL or no row).
  std::optional<std::string> Value(const std::string& sql,
                                   const std::vector<std::optional<std::string>>& params = {});
  pg_conn* raw() { return conn_; }

 private:
  pg_conn* conn_ = nullptr;
};

// Creates a fresh, empty database and returns its connection string; dropped by the destructor.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(const std::string& prefix = "scratch");
  ~ScratchDatabase();
  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::string url_;
};

// `url` with its database replaced by `dbname` (works for URI and keyword/value strings).
std::string WithDatabase(const std::string& url, const std::string& dbname);

}  // namespace test_support
