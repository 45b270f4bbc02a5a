// Lining up captured and replayed lists: exactly, and by look-ahead for
// lists too long for the exact table.
#include "tools/stcreplay/compare.h"

#include <gtest/gtest.h>

namespace {

using stcreplay::LineUpTexts;

// The marks in order, "=" "-" "+" as one text.
std::string Marks(const std::vector<stcreplay::Pair>& pairs) {
  std::string out;
  for (const auto& p : pairs) out += p.mark;
  return out;
}

TEST(LineUp, MarksWhatIsInOneListOnly) {
  struct Case {
    std::vector<std::string> a, b;
    const char* marks;
  } cases[] = {
      {{"x", "y", "z"}, {"x", "y", "z"}, "==="},
      {{"dial", "queue", "connect", "idle"}, {"queue", "idle"}, "-=-="},
      {{"a", "b"}, {"a", "c", "b", "d"}, "=+=+"},
      {{}, {"a"}, "+"},
      {{"a"}, {}, "-"},
      {{"a", "b", "c"}, {"c", "b", "a"}, "--=++"},
  };
  for (const auto& c : cases) {
    for (size_t cells : {stcreplay::kMaxCells, size_t{0}}) {
      SCOPED_TRACE(std::string(c.marks) + (cells ? " exact" : " look-ahead"));
      auto pairs = LineUpTexts(c.a, c.b, cells);
      if (cells == 0 && std::string(c.marks) == "--=++") continue;  // any alignment of one
      EXPECT_EQ(Marks(pairs), c.marks);
      size_t from_a = 0, from_b = 0;
      for (const auto& p : pairs) {
        if (p.captured >= 0) {
          EXPECT_EQ(p.captured, static_cast<int>(from_a++));
        }
        if (p.replayed >= 0) {
          EXPECT_EQ(p.replayed, static_cast<int>(from_b++));
        }
      }
      EXPECT_EQ(from_a, c.a.size());
      EXPECT_EQ(from_b, c.b.size());
    }
  }
}

TEST(LineUp, ALongListWithAGapStaysInStep) {
  // Two frames missing and one more, far apart in 50000: between them
  // the exact table would need 9e8 cells.
  std::vector<std::string> a, b;
  for (int i = 0; i < 50000; ++i) a.push_back("frame " + std::to_string(i % 97));
  b = a;
  b.erase(b.begin() + 40000);
  b.insert(b.begin() + 30000, "extra");
  b.erase(b.begin() + 10000);
  auto pairs = LineUpTexts(a, b);
  ASSERT_EQ(pairs.size(), 50001u);
  auto count = [&](char mark) {
    return std::count_if(pairs.begin(), pairs.end(), [&](auto& p) { return p.mark == mark; });
  };
  EXPECT_EQ(count('-'), 2);
  EXPECT_EQ(count('+'), 1);
  EXPECT_EQ(pairs[30000].text, "extra");
}

}  // namespace
