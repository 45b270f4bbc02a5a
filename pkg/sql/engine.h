// The database layer: maps records to a table through their field tables
// (record.h), builds each statement from those tables, runs it as a
// server-side prepared statement with every value as a parameter, and keeps
// a pool of connections. Safe for concurrent statements; every statement
// stands alone (no transactions) and nothing is retried. A statement the
// server did not answer (no connection, a lost one, a time-out) fails with
// errors::Code::kNoAnswer; the caller may try it again later.
//
//   auto engine = sqlx::Engine::Open("gw:pw@tcp(127.0.0.1:3306)/pbx?charset=utf8");
//   gateway::store::ExtensionRow ext;
//   auto found = (*engine)->Get(ext, "exttype = ? and exten = ?", {"PAIU", number});
//   (*engine)->Update(row, "exten = ?", {number}, {"status"});
//   (*engine)->UpdateIn(row, "exten", PacuExtens);
#pragma once

#include <cstdint>
#include <memory>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/sql/dsn.h"
#include "pkg/sql/log.h"
#include "pkg/sql/pool.h"
#include "pkg/sql/record.h"
#include "pkg/sql/statement.h"
#include "pkg/sql/statement_text.h"
#include "pkg/sql/value.h"

namespace sqlx {

// Columns named for an update.
using Columns = std::vector<std::string_view>;

struct EngineSettings {
  PoolSettings pool;
};

class Engine {
 public:
  // Makes the layer for a connection text (dsn.h) without connecting yet;
  // fails only when the text is rejected. Its log goes to standard output
  // from Info upward until SetLogger.
  static errors::Result<std::unique_ptr<Engine>> Open(std::string_view dsn,
                                                      EngineSettings settings = {});

  // Connects if need be and tests the connection; logged at Info.
  errors::Status Ping();

  // The layer's and its pool's logger from now on.
  void SetLogger(std::shared_ptr<Logger> logger);

  // Fills `record` from the first row that matches; true when one did. No
  // match is no error and leaves `record` as it was.
  template <Record R>
  errors::Result<bool> Get(R& record, Condition where, const Args& args = {});

  // Appends one record per matching row. Rows fetched before a failure stay.
  template <Record R>
  errors::Status Find(std::vector<R>& records, Condition where, const Args& args = {});

  // Writes the record's fields into the matching rows and returns the count
  // of changed rows. With no columns named, only fields that hold non-empty
  // text or a non-zero number are written; named columns are written
  // exactly, empty text and zero included.
  template <Record R>
  errors::Result<int64_t> Update(const R& record, Condition where, const Args& args = {},
                                 const Columns& columns = {});

  // Update on the rows whose `column` is one of `values`: one placeholder
  // per value. An empty list changes nothing.
  template <Record R, std::ranges::input_range List = Args>
  errors::Result<int64_t> UpdateIn(const R& record, std::string_view column, const List& values,
                                   const Columns& columns = {});

  Pool& pool() { return pool_; }

 private:
  Engine(Dsn dsn, EngineSettings settings);

  errors::Status Query(const std::string& sql, const Args& args,
                       std::span<const ColumnSpec> columns, const RowSink& sink);
  errors::Result<int64_t> Exec(const std::string& sql, const Args& args);
  errors::Result<int64_t> UpdateWhere(std::string_view table, std::vector<std::string_view> set,
                                      Args values, std::string_view where, const Args& args);
  static errors::Status CheckPlaceholders(std::string_view where, const Args& args);

  template <Record R>
  static const std::vector<ColumnSpec>& SpecsOf();
  template <Record R>
  static void Assign(R& record, const std::vector<Value>& row);
  template <Record R>
  static errors::Status Plan(const R& record, const Columns& named,
                             std::vector<std::string_view>& set, Args& values);
  template <Record R>
  static bool HasColumn(std::string_view column);

  std::shared_ptr<SharedLogger> log_;
  Pool pool_;
};

// ---- templates ----

template <Record R>
const std::vector<ColumnSpec>& Engine::SpecsOf() {
  static const std::vector<ColumnSpec> specs = [] {
    std::vector<ColumnSpec> out;
    for (const Field<R>& f : R::Fields()) {
      out.push_back({f.column, f.member.index() == 0 ? Kind::Text : Kind::Number});
    }
    return out;
  }();
  return specs;
}

template <Record R>
void Engine::Assign(R& record, const std::vector<Value>& row) {
  size_t i = 0;
  for (const Field<R>& f : R::Fields()) {
    if (f.member.index() == 0) {
      record.*std::get<0>(f.member) = row[i].text();
    } else {
      record.*std::get<1>(f.member) = row[i].number();
    }
    ++i;
  }
}

template <Record R>
bool Engine::HasColumn(std::string_view column) {
  for (const Field<R>& f : R::Fields()) {
    if (f.column == column) return true;
  }
  return false;
}

template <Record R>
errors::Status Engine::Plan(const R& record, const Columns& named,
                            std::vector<std::string_view>& set, Args& values) {
  auto add = [&](const Field<R>& f, bool only_if_set) {
    if (f.member.index() == 0) {
      const std::string& text = record.*std::get<0>(f.member);
      if (only_if_set && text.empty()) return;
      values.emplace_back(text);
    } else {
      int64_t number = record.*std::get<1>(f.member);
      if (only_if_set && number == 0) return;
      values.emplace_back(number);
    }
    set.push_back(f.column);
  };
  if (named.empty()) {
    for (const Field<R>& f : R::Fields()) add(f, true);
  } else {
    for (std::string_view name : named) {
      const Field<R>* found = nullptr;
      for (const Field<R>& f : R::Fields()) {
        if (f.column == name) found = &f;
      }
      if (found == nullptr) {
        return errors::Fail("no column " + std::string(name) + " in the record of " +
                            std::string(record.TableName()));
      }
      add(*found, false);
    }
  }
  if (set.empty()) return errors::Fail("no column to update");
  return {};
}

template <Record R>
errors::Result<bool> Engine::Get(R& record, Condition where, const Args& args) {
  if (auto s = CheckPlaceholders(where.text(), args); !s) return errors::Fail(s.error());
  std::vector<std::string_view> columns;
  for (const ColumnSpec& c : SpecsOf<R>()) columns.push_back(c.name);
  bool found = false;
  auto done = Query(SelectText(std::string(record.TableName()), columns, where.text(), true), args,
                    SpecsOf<R>(), [&](const std::vector<Value>& row) {
                      Assign(record, row);
                      found = true;
                    });
  if (!done) return errors::Fail(done.error());
  return found;
}

template <Record R>
errors::Status Engine::Find(std::vector<R>& records, Condition where, const Args& args) {
  if (auto s = CheckPlaceholders(where.text(), args); !s) return s;
  std::vector<std::string_view> columns;
  for (const ColumnSpec& c : SpecsOf<R>()) columns.push_back(c.name);
  return Query(SelectText(std::string(R{}.TableName()), columns, where.text(), false), args,
               SpecsOf<R>(), [&](const std::vector<Value>& row) {
                 records.emplace_back();
                 Assign(records.back(), row);
               });
}

template <Record R>
errors::Result<int64_t> Engine::Update(const R& record, Condition where, const Args& args,
                                       const Columns& columns) {
  if (auto s = CheckPlaceholders(where.text(), args); !s) return errors::Fail(s.error());
  std::vector<std::string_view> set;
  Args values;
  if (auto s = Plan(record, columns, set, values); !s) return errors::Fail(s.error());
  return UpdateWhere(std::string(record.TableName()), std::move(set), std::move(values),
                     where.text(), args);
}

template <Record R, std::ranges::input_range List>
errors::Result<int64_t> Engine::UpdateIn(const R& record, std::string_view column,
                                         const List& values, const Columns& columns) {
  if (!HasColumn<R>(column)) {
    return errors::Fail("no column " + std::string(column) + " in the record of " +
                        std::string(record.TableName()));
  }
  Args list;
  for (const auto& v : values) list.emplace_back(v);
  std::vector<std::string_view> set;
  Args set_values;
  if (auto s = Plan(record, columns, set, set_values); !s) return errors::Fail(s.error());
  if (list.empty()) return 0;
  return UpdateWhere(std::string(record.TableName()), std::move(set), std::move(set_values),
                     InText(column, list.size()), list);
}

}  // namespace sqlx
