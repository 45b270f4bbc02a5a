// One server-side prepared statement on one connection: parameters are
// bound, never spliced into the text; result columns are fetched into text
// or whole numbers as the caller's record expects.
#pragma once

#include <mysql.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/sql/value.h"

namespace sqlx {

// What a query fetches: the columns' names (for messages) and kinds.
struct ColumnSpec {
  std::string_view name;
  Kind kind;
};

// Gets each fetched row, one value per column.
using RowSink = std::function<void(std::vector<Value>& row)>;

class Statement {
 public:
  // On failure `error_code` tells the client or server error.
  static errors::Result<std::unique_ptr<Statement>> Prepare(MYSQL* mysql, const std::string& sql,
                                                            unsigned& error_code);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Runs a statement without result rows; returns the count of changed rows.
  errors::Result<int64_t> Exec(const Args& args);
  // Runs a query and hands every row to `sink`.
  errors::Status Query(const Args& args, std::span<const ColumnSpec> columns, const RowSink& sink);

  // The client or server error code of the last failure, 0 when none.
  unsigned error_code() const { return error_code_; }

 private:
  explicit Statement(MYSQL_STMT* stmt) : stmt_(stmt) {}
  errors::Status Execute(const Args& args);
  errors::Status FetchAll(std::span<const ColumnSpec> columns, const RowSink& sink);
  errors::Unexpected Failure();

  MYSQL_STMT* stmt_;
  unsigned error_code_ = 0;
};

}  // namespace sqlx
