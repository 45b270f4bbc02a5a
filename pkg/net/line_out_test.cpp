/*
 * Captures what LineOut writes and checks it byte for byte: first the exact form of a line, then
 * that lines from concurrent threads stay whole.
 */
#include "pkg/net/line_out.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/net/test_support.h"

namespace netx {
namespace {

TEST(LineOutTest, LabelTextAndLineEnd) {
  testing::OutputCapture capture;
  // The explicit length keeps the NUL, which would otherwise end the text after "a". The text's
  // own newline plus the one Line adds give the blank line expected below.
  capture.out()->Line("Received from server:", std::string_view("a\0b\n", 4));
  capture.out()->Write("Encoded: 7F\n");
  ASSERT_TRUE(capture.WaitFor("Encoded: 7F\n"));
  using namespace std::string_literals;
  EXPECT_EQ(capture.Text(), "Received from server: a\0b\n\nEncoded: 7F\n"s);
}

// Lines far longer than what a pipe takes in one write, from several threads:
// each must still come out whole.
TEST(LineOutTest, LongLinesFromManyThreadsStayWhole) {
  testing::OutputCapture capture;
  constexpr int kThreads = 4, kLines = 50, kLength = 20'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // One letter per thread, so a line holding two letters betrays mixing.
      std::string text(kLength, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) capture.out()->Line("L", text);
    });
  }
  for (auto& t : threads) t.join();
  // Waits for all 4 * 50 = 200 line ends before looking at the text.
  ASSERT_TRUE(capture.WaitFor("\n", std::chrono::seconds(10), kThreads * kLines));
  std::string text = capture.Text();
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(at, end - at);
    // The 2 is for the label and its space.
    ASSERT_EQ(line.size(), 2u + kLength);
    ASSERT_EQ(line.substr(0, 2), "L ");
    ASSERT_EQ(line.find_first_not_of(line[2], 2), std::string::npos) << "lines mixed";
    at = end + 1;
  }
}

}  // namespace
}  // namespace netx
