/*
 * Puts together SELECT, UPDATE and IN texts from names and conditions, and counts the placeholders
 * of a condition. Table and column names pass through QuoteIdentifier, while a where text goes in
 * unchanged. An UPDATE has the placeholders of SET before those of WHERE, so its parameters must
 * come in that order.
 */
#include "pkg/sql/statement_text.h"

namespace sqlx {

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

namespace {

void AppendWhere(std::string& sql, std::string_view where) {
  // An empty condition leaves WHERE out, so the statement covers every row of the table.
  if (!where.empty()) {
    sql += " WHERE ";
    sql += where;
  }
}

}  // namespace

std::string SelectText(std::string_view table, std::span<const std::string_view> columns,
                       std::string_view where, bool first_only) {
  std::string sql = "SELECT ";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += QuoteIdentifier(columns[i]);
  }
  sql += " FROM ";
  sql += QuoteIdentifier(table);
  AppendWhere(sql, where);
  if (first_only) sql += " LIMIT 1";
  return sql;
}

std::string UpdateText(std::string_view table, std::span<const std::string_view> columns,
                       std::string_view where) {
  std::string sql = "UPDATE ";
  sql += QuoteIdentifier(table);
  sql += " SET ";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += QuoteIdentifier(columns[i]);
    sql += " = ?";
  }
  AppendWhere(sql, where);
  return sql;
}

std::string InText(std::string_view column, size_t count) {
  std::string sql = QuoteIdentifier(column);
  sql += " IN (";
  for (size_t i = 0; i < count; ++i) sql += i == 0 ? "?" : ", ?";
  sql += ")";
  return sql;
}

size_t CountPlaceholders(std::string_view where) {
  size_t count = 0;
  char quote = 0;
  for (size_t i = 0; i < where.size(); ++i) {
    char c = where[i];
    if (quote != 0) {
      // Skip the character after a backslash, so that \' does not end the text. A doubled quote
      // needs no case: in 'it''s ?' the second quote closes and the third opens again.
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '?') {
      ++count;
    }
  }
  return count;
}

}  // namespace sqlx
