// How a statement with parameters is sent: the parameters as libpq takes them, and the
// prepared-statement cache kept in step with the server, also across an interrupted exchange.
#include <libpq-fe.h>

#include <string>
#include <vector>

#include "platform/pg/connection_impl.h"
#include "platform/pg/errors.h"

namespace platform::pg {
namespace {

using context::Context;

// Owned copies of the parameters, NUL-terminated as libpq needs them.
struct ParamValues {
  explicit ParamValues(std::span<const Param> params) {
    storage.reserve(params.size());
    for (const Param& p : params) storage.emplace_back(p.value_or(""));
    for (size_t i = 0; i < params.size(); ++i) {
      pointers.push_back(params[i] ? storage[i].c_str() : nullptr);
    }
  }
  int count() const { return static_cast<int>(pointers.size()); }
  const char* const* values() const { return pointers.empty() ? nullptr : pointers.data(); }
  std::vector<std::string> storage;
  std::vector<const char*> pointers;
};

// Values travel NUL-terminated, so a text holding a NUL would reach the server cut short at it
// (and a text value cannot hold one at all): such a statement fails before anything is sent,
// the way the server fails a value it cannot accept, and the connection stays usable.
Status RefuseNul(std::span<const Param> params) {
  for (size_t i = 0; i < params.size(); ++i) {
    if (params[i] && params[i]->find('\0') != std::string_view::npos) {
      return Fail("pg: parameter $" + std::to_string(i + 1) + " holds a NUL byte");
    }
  }
  return {};
}

}  // namespace

void Connection::Impl::SettleCache(const Exchange& exchange) {
  switch (cache_change.kind) {
    case CacheChange::kNone:
      break;
    case CacheChange::kPrepare:
      // The prepare is the first command of its pipeline; it failed only with that command.
      if (exchange.error && exchange.error_command == 0) cache.Remove(cache_change.sql);
      break;
    case CacheChange::kDeallocate:
      if (!exchange.error) cache.RemoveOldest();
      break;
  }
  cache_change = {};
}

Awaitable<Result<std::vector<ResultPtr>>> Connection::Impl::RunPipeline(
    const Context::Ptr& ctx, std::span<const Connection::Pipelined> statements,
    int* failed_statement) {
  // One command a statement, plus a prepare before each one the cache gains: a cached
  // statement runs by name, a new one is prepared within the flight (while the cache has room;
  // beyond it, and outside kCacheStatement, statements go unnamed).
  struct Planned {
    std::string sql;
    ParamValues values;
    std::string name;       // empty: unnamed
    bool prepared = false;  // its prepare travels in this flight
    int command = 0;        // the command that runs it
  };
  const bool caching = exec_mode == QueryExecMode::kCacheStatement && cache.capacity() > 0;
  std::vector<Planned> planned;
  planned.reserve(statements.size());
  int commands = 0;
  for (const Connection::Pipelined& statement : statements) {
    if (auto refused = RefuseNul(statement.params); !refused) {
      co_return std::unexpected(refused.error());
    }
    Planned p{std::string(statement.sql), ParamValues(statement.params), {}, false, 0};
    if (caching) {
      if (const std::string* name = cache.Find(p.sql)) {
        p.name = *name;
      } else if (!cache.full()) {
        p.name = cache.Add(p.sql);
        p.prepared = true;
        ++commands;
      }
    }
    p.command = commands++;
    planned.push_back(std::move(p));
  }
  // A flight that fails forgets the statements it meant to prepare: whether the server kept
  // them is not known, and each prepare has a name of its own, so preparing again is safe.
  auto forget_new = [&] {
    for (const Planned& p : planned) {
      if (p.prepared) cache.Remove(p.sql);
    }
  };
  std::vector<ResultPtr> firsts(static_cast<size_t>(commands));
  int failed_command = -1;
  auto result = co_await Run(
      ctx,
      [&](PGconn* c) {
        if (PQenterPipelineMode(c) != 1) return 0;
        for (const Planned& p : planned) {
          int sent = 1;
          if (p.prepared) {
            sent = PQsendPrepare(c, p.name.c_str(), p.sql.c_str(), p.values.count(), nullptr);
          }
          if (sent == 1 && p.name.empty()) {
            sent = PQsendQueryParams(c, p.sql.c_str(), p.values.count(), nullptr, p.values.values(),
                                     nullptr, nullptr, 0);
          } else if (sent == 1) {
            sent = PQsendQueryPrepared(c, p.name.c_str(), p.values.count(), p.values.values(),
                                       nullptr, nullptr, 0);
          }
          if (sent != 1) return 0;
        }
        return PQpipelineSync(c);
      },
      commands, &failed_command, nullptr, &firsts);
  if (!result) {
    forget_new();
    int failed = -1;
    for (size_t i = 0; i < planned.size() && failed_command >= 0; ++i) {
      const int first = planned[i].command - (planned[i].prepared ? 1 : 0);
      if (failed_command >= first && failed_command <= planned[i].command) {
        failed = static_cast<int>(i);
        // The server dropped or can no longer use the statement: prepare it afresh next time.
        std::string state = SqlState(result.error());
        if (state == "26000" || state == "0A000") cache.Remove(planned[i].sql);
      }
    }
    if (failed_statement != nullptr) *failed_statement = failed;
    // A pipeline that could not be queued whole leaves libpq in pipeline mode.
    if (!unfinished && PQpipelineStatus(conn) != PQ_PIPELINE_OFF && PQexitPipelineMode(conn) != 1) {
      broken = true;
    }
    co_return std::unexpected(result.error());
  }
  std::vector<ResultPtr> rows;
  rows.reserve(planned.size());
  for (const Planned& p : planned)
    rows.push_back(std::move(firsts[static_cast<size_t>(p.command)]));
  co_return rows;
}

Awaitable<Result<ResultPtr>> Connection::Impl::RunParams(const Context::Ptr& ctx,
                                                         std::string_view sql_view,
                                                         std::span<const Param> params,
                                                         const ResultSink* sink) {
  if (auto refused = RefuseNul(params); !refused) co_return std::unexpected(refused.error());
  ParamValues values(params);
  std::string sql(sql_view);
  if (exec_mode != QueryExecMode::kCacheStatement || cache.capacity() == 0) {
    co_return co_await Run(
        ctx,
        [&](PGconn* c) {
          return PQsendQueryParams(c, sql.c_str(), values.count(), nullptr, values.values(),
                                   nullptr, nullptr, 0);
        },
        1, nullptr, sink);
  }
  const std::string* name = cache.Find(sql);
  if (name == nullptr) {
    if (cache.full()) {
      // Forgotten only once the server has let it go, so that none is left behind there.
      std::string deallocate = "DEALLOCATE " + cache.OldestName();
      auto freed = co_await Run(ctx, [&](PGconn* c) { return PQsendQuery(c, deallocate.c_str()); });
      if (!freed) {
        if (unfinished) cache_change = {CacheChange::kDeallocate, {}};
        co_return std::unexpected(freed.error());
      }
      cache.RemoveOldest();
    }
    // Parse travels with the first Bind/Execute: one round trip, as for a cached statement.
    std::string new_name;
    int failed_command = 0;
    auto result = co_await Run(
        ctx,
        [&](PGconn* c) {
          new_name = cache.Add(sql);
          return PQenterPipelineMode(c) == 1 &&
                         PQsendPrepare(c, new_name.c_str(), sql.c_str(), values.count(), nullptr) ==
                             1 &&
                         PQsendQueryPrepared(c, new_name.c_str(), values.count(), values.values(),
                                             nullptr, nullptr, 0) == 1 &&
                         PQpipelineSync(c) == 1
                     ? 1
                     : 0;
        },
        2, &failed_command, sink);
    if (!result && unfinished) {
      // Whether the server prepared it is known once Recover has read the results.
      cache_change = {CacheChange::kPrepare, sql};
      co_return result;
    }
    if (!result && (new_name.empty() || failed_command == 0 || broken)) cache.Remove(sql);
    if (!result && PQpipelineStatus(conn) != PQ_PIPELINE_OFF && PQexitPipelineMode(conn) != 1) {
      broken = true;
    }
    co_return result;
  }
  std::string statement = *name;
  auto result = co_await Run(
      ctx,
      [&](PGconn* c) {
        return PQsendQueryPrepared(c, statement.c_str(), values.count(), values.values(), nullptr,
                                   nullptr, 0);
      },
      1, nullptr, sink);
  if (!result) {
    // The server dropped or can no longer use the statement: prepare it afresh next time.
    std::string state = SqlState(result.error());
    if (state == "26000" || state == "0A000") cache.Remove(sql);
  }
  co_return result;
}

Awaitable<Result<Row>> QueryOneRow(const Context::Ptr& ctx, Connection& conn, std::string_view sql,
                                   std::span<const Param> params) {
  auto row = co_await conn.QueryRow(ctx, sql, params);
  if (!row) co_return std::unexpected(row.error());
  if (!*row) co_return Fail("statement returned no row");
  co_return std::move(**row);
}

}  // namespace platform::pg
