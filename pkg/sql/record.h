// Records mapped to tables by field tables: each record type lists its
// fields with their column names, so that table and column names in
// statements come only from these compiled-in tables.
//
//   struct Row {
//     std::string Name;
//     int64_t Count = 0;
//     std::string TableName() const { return "t_row"; }
//     static std::span<const sqlx::Field<Row>> Fields();
//   };
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace sqlx {

template <typename R>
struct Field {
  std::string_view column;
  std::variant<std::string R::*, int64_t R::*> member;
};

template <typename R>
concept Record = std::default_initializable<R> && requires(const R& r) {
  { r.TableName() } -> std::convertible_to<std::string>;
  { R::Fields() } -> std::convertible_to<std::span<const Field<R>>>;
};

// A statement condition: SQL text with one '?' per parameter. It can only be
// made from text known when compiling (a literal, a constexpr pointer), so a
// value can never end up inside statement text; values go in the parameters.
class Condition {
 public:
  consteval Condition(const char* text) : text_(text) {}

  // No condition: every row.
  static consteval Condition All() { return Condition(""); }

  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

}  // namespace sqlx
