// One client connection to the server with the prepared statements made on
// it, kept for reuse by statement text.
#pragma once

#include <mysql.h>

#include <chrono>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "pkg/errors/error.h"
#include "pkg/sql/dsn.h"
#include "pkg/sql/statement.h"
#include "pkg/sql/value.h"

namespace sqlx {

struct ConnectSettings {
  // A server that is gone must not hold a statement for long.
  std::chrono::seconds connect_timeout{5};
  std::chrono::seconds read_timeout{10};
  std::chrono::seconds write_timeout{10};
  // Prepared statements kept per connection; past this they are all closed.
  size_t max_statements = 64;
};

class Connection {
 public:
  static errors::Result<std::unique_ptr<Connection>> Open(const Dsn& dsn,
                                                          const ConnectSettings& settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  errors::Status Ping();
  errors::Result<int64_t> Exec(const std::string& sql, const Args& args);
  errors::Status Query(const std::string& sql, const Args& args,
                       std::span<const ColumnSpec> columns, const RowSink& sink);

  // A failure left the connection unusable: the pool must not reuse it.
  bool broken() const { return broken_; }
  // The failure says the server went away, so every pooled connection
  // to it is likely gone too.
  bool server_lost() const { return server_lost_; }
  // An idle connection whose socket is readable was closed by the server
  // (shutdown, restart, idle timeout): the protocol sends nothing unasked.
  bool ClosedByServer() const;

 private:
  explicit Connection(MYSQL* mysql, size_t max_statements)
      : mysql_(mysql), max_statements_(max_statements) {}
  errors::Result<Statement*> Prepared(const std::string& sql);
  void Note(unsigned error_code);
  void Forget(const std::string& sql);

  MYSQL* mysql_;
  size_t max_statements_;
  std::map<std::string, std::unique_ptr<Statement>, std::less<>> statements_;
  bool broken_ = false;
  bool server_lost_ = false;
};

}  // namespace sqlx
