/*
 * Compares built statements and placeholder counts with exact expected texts and numbers; no
 * database is needed.
 */
#include "pkg/sql/statement_text.h"

#include <gtest/gtest.h>

#include <array>

namespace sqlx {
namespace {

TEST(StatementText, BuildsFromColumnNamesWithPlaceholdersOnly) {
  std::array<std::string_view, 3> cols = {"exten", "devtype", "special"};
  EXPECT_EQ(SelectText("t_extension", cols, "exttype = ? and exten = ?", true),
            "SELECT `exten`, `devtype`, `special` FROM `t_extension` "
            "WHERE exttype = ? and exten = ? LIMIT 1");
  EXPECT_EQ(SelectText("t_extension", cols, "", false),
            "SELECT `exten`, `devtype`, `special` FROM `t_extension`");
  std::array<std::string_view, 2> set = {"patype", "special"};
  // The result of InText serves as the where text, giving two placeholders in SET followed by
  // three in WHERE.
  EXPECT_EQ(UpdateText("t_extension", set, InText("exten", 3)),
            "UPDATE `t_extension` SET `patype` = ?, `special` = ? WHERE `exten` IN (?, ?, ?)");
  EXPECT_EQ(InText("exten", 1), "`exten` IN (?)");
  EXPECT_EQ(QuoteIdentifier("we`ird"), "`we``ird`");
}

TEST(StatementText, CountsPlaceholdersOutsideQuotes) {
  const std::pair<const char*, size_t> cases[] = {
      {"", 0},
      {"exten = ?", 1},
      {"exttype = ? and exten = ?", 2},
      {"remark = '?' and exten = ?", 1},
      {"remark = 'it\\'s ?' and `we?ird` = ? or x = \"?\"", 1},
  };
  // The last case holds four question marks, and only the third counts; the others stand inside
  // quotes, the first of them behind an escaped quote that must not end its text.
  for (const auto& [where, want] : cases) EXPECT_EQ(CountPlaceholders(where), want) << where;
}

}  // namespace
}  // namespace sqlx
