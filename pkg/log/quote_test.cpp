/*
 * Compares the quoting functions with fixed expected texts, covering short escapes, invalid bytes
 * and valid but unprintable code points. Raw strings show the escapes as they should appear in the
 * output.
 */
#include "pkg/log/quote.h"

#include <gtest/gtest.h>

namespace logging {
namespace {

TEST(QuoteTest, QuotesAsGoStrconvQuoteDoes) {
  struct Case {
    // A std::string and not a char pointer, so that a case can contain a zero byte; that case
    // gives its length explicitly.
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      // Bytes that start no valid sequence, one escape each.
      {"\xff", R"("\xff")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      // Valid but not printable code points.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xef\xbf\xbe", R"("\ufffe")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(QuoteTest, OnlyPlainCharactersGoUnquoted) {
  EXPECT_FALSE(NeedsQuoting(""));
  EXPECT_FALSE(NeedsQuoting("azAZ09-./@^_+"));
  // The two-byte letter shows that non-ASCII text is quoted even though it is printable.
  for (const char* text : {"a b", "a=b", "a:b", "a\"b", "a,b", "\xc3\xa9", "a\n", "~", "*"}) {
    EXPECT_TRUE(NeedsQuoting(text)) << text;
  }
}

TEST(QuoteTest, CountsCodePointsWithStrayBytesAsOneEach) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("h\xc3\xa9llo"), 5u);
  EXPECT_EQ(RuneCount("\xe4\xb8\x96\xf0\x9f\x98\x80"), 2u);
  // The literal is split because a hex escape takes in every hex digit that follows, and b is one.
  EXPECT_EQ(RuneCount("a\x80\x80"
                      "b"),
            4u);
  // A three-byte sequence without its last byte counts as two stray bytes, not as one character.
  EXPECT_EQ(RuneCount("\xe2\x82"), 2u);
}

}  // namespace
}  // namespace logging
