// Statement texts built from a record's field table: identifiers come only
// from those compiled-in tables and are quoted; every value is a '?'.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace sqlx {

// `name` with backquotes, an inner backquote doubled.
std::string QuoteIdentifier(std::string_view name);

// SELECT the columns FROM table [WHERE where] [LIMIT 1].
std::string SelectText(std::string_view table, std::span<const std::string_view> columns,
                       std::string_view where, bool first_only);

// UPDATE table SET each column = ? [WHERE where].
std::string UpdateText(std::string_view table, std::span<const std::string_view> columns,
                       std::string_view where);

// "`column` IN (?, ?, ...)" with `count` placeholders (count > 0).
std::string InText(std::string_view column, size_t count);

// The '?' placeholders in a condition, outside quoted text.
size_t CountPlaceholders(std::string_view where);

}  // namespace sqlx
