/*
 * Runs one prepared statement over MySQL's C API. Prepare makes the handle, then Exec or Query has
 * Execute bind the arguments and run it, and Query goes on to FetchAll, which turns each row into
 * Values for the sink. Errors the library reports on the handle pass through Failure, which keeps
 * their code in error_code_; mismatched parameter or column counts are caught before anything is
 * sent.
 */
#include "pkg/sql/statement.h"

#include <cstring>

#include "pkg/sql/database_error.h"

namespace sqlx {

namespace {

// First guess for a text column; longer values are fetched again in full.
constexpr size_t kTextBuffer = 256;

}  // namespace

errors::Result<std::unique_ptr<Statement>> Statement::Prepare(MYSQL* mysql, const std::string& sql,
                                                              unsigned& error_code) {
  error_code = 0;
  MYSQL_STMT* raw = mysql_stmt_init(mysql);
  if (raw == nullptr) {
    error_code = mysql_errno(mysql);
    return errors::Fail(DatabaseError(error_code, mysql_error(mysql)));
  }
  // Owned from here on, so a failed prepare closes the handle on return.
  std::unique_ptr<Statement> stmt(new Statement(raw));
  if (mysql_stmt_prepare(raw, sql.data(), sql.size()) != 0) {
    auto failure = stmt->Failure();
    // Failure sets this code, so it is read after that call.
    error_code = stmt->error_code();
    return failure;
  }
  return stmt;
}

Statement::~Statement() {
  mysql_stmt_close(stmt_);
}

errors::Unexpected Statement::Failure() {
  error_code_ = mysql_stmt_errno(stmt_);
  return errors::Fail(DatabaseError(error_code_, mysql_stmt_error(stmt_)));
}

errors::Status Statement::Execute(const Args& args) {
  error_code_ = 0;
  // mysql_stmt_bind_param takes no count and reads one entry per placeholder, so a shorter array
  // would be read past its end.
  if (mysql_stmt_param_count(stmt_) != args.size()) {
    return errors::Fail("statement has " + std::to_string(mysql_stmt_param_count(stmt_)) +
                        " placeholders but " + std::to_string(args.size()) + " parameters");
  }
  std::vector<MYSQL_BIND> binds(args.size());
  // Sized up front: text binds keep pointers into this vector, which growth would invalidate.
  std::vector<unsigned long> lengths(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    // A reference, not a copy: the bind points into the caller's Value until mysql_stmt_execute
    // has read it.
    const Value& v = args[i];
    if (v.kind() == Kind::Text) {
      // The client only reads parameter buffers.
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(v.text().data());
      b.buffer_length = v.text().size();
      lengths[i] = v.text().size();
      b.length = &lengths[i];
    } else {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<int64_t*>(&v.number());
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt_, binds.data()) != 0) return Failure();
  if (mysql_stmt_execute(stmt_) != 0) return Failure();
  return {};
}

errors::Result<int64_t> Statement::Exec(const Args& args) {
  if (auto s = Execute(args); !s) return errors::Fail(s.error());
  return static_cast<int64_t>(mysql_stmt_affected_rows(stmt_));
}

errors::Status Statement::Query(const Args& args, std::span<const ColumnSpec> columns,
                                const RowSink& sink) {
  if (mysql_stmt_field_count(stmt_) != columns.size()) {
    return errors::Fail("query returns " + std::to_string(mysql_stmt_field_count(stmt_)) +
                        " columns, the record has " + std::to_string(columns.size()));
  }
  if (auto s = Execute(args); !s) return s;
  auto fetched = FetchAll(columns, sink);
  // Done after a failed fetch too: the rows are not buffered, and unread ones would keep the
  // connection from running its next command.
  mysql_stmt_free_result(stmt_);
  return fetched;
}

errors::Status Statement::FetchAll(std::span<const ColumnSpec> columns, const RowSink& sink) {
  const size_t n = columns.size();
  std::vector<MYSQL_BIND> binds(n);
  std::vector<std::vector<char>> texts(n);
  std::vector<int64_t> numbers(n);
  std::vector<unsigned long> lengths(n);
  // my_bool is char: a vector<char>, not the packed vector<bool>.
  std::vector<my_bool> nulls(n), errors(n);
  for (size_t i = 0; i < n; ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    b.is_null = &nulls[i];
    b.error = &errors[i];
    b.length = &lengths[i];
    if (columns[i].kind == Kind::Text) {
      texts[i].resize(kTextBuffer);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = texts[i].data();
      b.buffer_length = texts[i].size();
    } else {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &numbers[i];
    }
  }
  if (n > 0 && mysql_stmt_bind_result(stmt_, binds.data()) != 0) return Failure();

  // One row serves the whole fetch. Each slot is assigned anew for the next row, so the sink may
  // move values out.
  std::vector<Value> row(n);
  for (;;) {
    int rc = mysql_stmt_fetch(stmt_);
    if (rc == MYSQL_NO_DATA) return {};
    if (rc == 1) return Failure();
    bool rebind = false;
    for (size_t i = 0; i < n; ++i) {
      if (columns[i].kind == Kind::Number) {
        // A cut text column gives this rc as well, so the column's own flag decides whether this
        // number is at fault.
        if (rc == MYSQL_DATA_TRUNCATED && errors[i]) {
          return errors::Fail("column " + std::string(columns[i].name) +
                              ": value is not a 64-bit whole number");
        }
        // NULL becomes 0, and an empty string for text, so the sink cannot tell it from a real
        // one.
        row[i] = Value(nulls[i] ? int64_t{0} : numbers[i]);
        continue;
      }
      if (nulls[i]) {
        row[i] = Value(std::string());
        continue;
      }
      // A 300-byte value in the 256-byte buffer reports length 300: the buffer grows to 300 and
      // the column is read again from offset 0. It stays that size, so later rows up to 300 bytes
      // need no second read.
      if (lengths[i] > texts[i].size()) {
        // Truncated: fetch the whole value into a buffer that fits.
        texts[i].resize(lengths[i]);
        binds[i].buffer = texts[i].data();
        binds[i].buffer_length = texts[i].size();
        if (mysql_stmt_fetch_column(stmt_, &binds[i], static_cast<unsigned>(i), 0) != 0) {
          return Failure();
        }
        rebind = true;
      }
      row[i] = Value(std::string(texts[i].data(), lengths[i]));
    }
    // The library works from its own copy of the binds, which still points at the storage the
    // resize gave up; it must learn the new buffers before the next fetch.
    if (rebind && mysql_stmt_bind_result(stmt_, binds.data()) != 0) return Failure();
    sink(row);
  }
}

}  // namespace sqlx
