/*
 * Runs the statements that the templates in engine.h put together. Each call borrows a connection
 * from the pool and keeps it until its lease goes out of scope at the return. Engine and pool hold
 * the same SharedLogger, so SetLogger swaps the logger inside it and reaches both.
 */
#include "pkg/sql/engine.h"

namespace sqlx {

errors::Result<std::unique_ptr<Engine>> Engine::Open(std::string_view dsn,
                                                     EngineSettings settings) {
  auto parsed = ParseDsn(dsn);
  if (!parsed) return errors::Fail(parsed.error());
  return std::unique_ptr<Engine>(new Engine(std::move(*parsed), settings));
}

// The pool is built from log_, so log_ must stay declared before pool_ in the class: members are
// initialized in that order.
Engine::Engine(Dsn dsn, EngineSettings settings)
    : log_(std::make_shared<SharedLogger>(StdoutLogger())),
      pool_(std::move(dsn), settings.pool, log_) {}

void Engine::SetLogger(std::shared_ptr<Logger> logger) {
  log_->Set(std::move(logger));
}

errors::Status Engine::Ping() {
  log_->Logf(Level::Info, "ping database mysql");
  auto lease = pool_.Acquire();
  if (!lease) return errors::Fail(lease.error());
  return (*lease)->Ping();
}

errors::Status Engine::CheckPlaceholders(std::string_view where, const Args& args) {
  size_t want = CountPlaceholders(where);
  if (want != args.size()) {
    return errors::Fail("condition has " + std::to_string(want) + " placeholders but " +
                        std::to_string(args.size()) + " parameters");
  }
  return {};
}

errors::Status Engine::Query(const std::string& sql, const Args& args,
                             std::span<const ColumnSpec> columns, const RowSink& sink) {
  // The lease also spans the calls to the sink, so a sink that runs another statement on this
  // engine asks the pool for a second connection.
  auto lease = pool_.Acquire();
  if (!lease) return errors::Fail(lease.error());
  return (*lease)->Query(sql, args, columns, sink);
}

errors::Result<int64_t> Engine::Exec(const std::string& sql, const Args& args) {
  auto lease = pool_.Acquire();
  if (!lease) return errors::Fail(lease.error());
  return (*lease)->Exec(sql, args);
}

errors::Result<int64_t> Engine::UpdateWhere(std::string_view table,
                                            std::vector<std::string_view> set, Args values,
                                            std::string_view where, const Args& args) {
  // Parameters bind by position and SET comes before WHERE, so the condition's arguments go last:
  // {"r"} and {"2401"} become {"r", "2401"}.
  values.insert(values.end(), args.begin(), args.end());
  return Exec(UpdateText(table, set, where), values);
}

}  // namespace sqlx
