/*
 * Checks the line format against a fixed time, and the loggers against a real file and captured
 * standard output. The format test changes the time zone of the whole process, which FormatLine
 * depends on through localtime_r, and leaves TZ unset at the end. The file test writes from
 * several threads at once and then reads everything back, so a torn or lost line shows up in the
 * shape or the count.
 */
#include "pkg/sql/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace sqlx {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(FormatLine, TagSeverityLocalTimeToTheMicrosecond) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 2024-05-01 12:34:56.000789 UTC
  auto when = std::chrono::system_clock::time_point(std::chrono::microseconds(1714566896000789));
  EXPECT_EQ(FormatLine(Level::Info, when, "hello"),
            "[sqlx] [info]  2024/05/01 12:34:56.000789 hello\n");
  EXPECT_EQ(FormatLine(Level::Warn, when, "w"), "[sqlx] [warn]  2024/05/01 12:34:56.000789 w\n");
  EXPECT_EQ(FormatLine(Level::Debug, when, "d"), "[sqlx] [debug] 2024/05/01 12:34:56.000789 d\n");
  EXPECT_EQ(FormatLine(Level::Error, when, "e"), "[sqlx] [error] 2024/05/01 12:34:56.000789 e\n");
  setenv("TZ", "Asia/Shanghai", 1);  // UTC+8, no summer time
  // tzset makes the C library take up the new TZ; localtime_r alone need not do so. The same
  // instant then reads 12 + 8 = 20 hours.
  tzset();
  EXPECT_EQ(FormatLine(Level::Info, when, "x"), "[sqlx] [info]  2024/05/01 20:34:56.000789 x\n");
  unsetenv("TZ");
  tzset();
}

TEST(FileLogger, AppendsWholeLinesFromDebugUpAndKeepsTheFileOpen) {
  // The process id in the folder name keeps test runs side by side apart.
  auto dir = std::filesystem::temp_directory_path() / ("sqlx-log-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "info.log").string();
  { std::ofstream(path) << "earlier line\n"; }

  auto logger = OpenFileLogger(path);
  ASSERT_TRUE(logger) << logger.error().message();
  // Removing the name does not stop the open file from being written.
  std::string moved = (dir / "moved.log").string();
  std::filesystem::rename(path, moved);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) (*logger)->Logf(Level::Debug, "thread {} line {}", t, i);
    });
  }
  // The file is read after the joins but with the logger still open, so lines must reach it
  // without a close.
  for (auto& th : threads) th.join();

  std::istringstream lines(ReadFile(moved));
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "earlier line");
  std::regex shape(
      R"(\[sqlx\] \[debug\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} thread \d line \d+)");
  int count = 0;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    ++count;
  }
  // 4 threads with 200 lines each give 800; the earlier line was read before the loop and is not
  // counted.
  EXPECT_EQ(count, 800);
  // Opening the path again for a later line would have created it anew.
  EXPECT_FALSE(std::filesystem::exists(path));
  std::filesystem::remove_all(dir);
}

TEST(FileLogger, UnopenableFileIsAnErrorNamingThePath) {
  auto logger = OpenFileLogger("/nonexistent-folder/info.log");
  ASSERT_FALSE(logger);
  EXPECT_EQ(logger.error().message(),
            "open /nonexistent-folder/info.log: No such file or directory");
}

TEST(StdoutLogger, DropsLinesBelowItsLowestSeverity) {
  auto logger = StdoutLogger(Level::Info);
  EXPECT_FALSE(logger->Enabled(Level::Debug));
  EXPECT_TRUE(logger->Enabled(Level::Info));
  EXPECT_TRUE(logger->Enabled(Level::Error));
  testing::internal::CaptureStdout();
  logger->Log(Level::Debug, "hidden");
  logger->Log(Level::Info, "shown");
  std::string out = testing::internal::GetCapturedStdout();
  // Ten characters of date and fifteen of time, as in 12:34:56.000789. regex_match takes the whole
  // output, so a leaked hidden line would fail it too.
  EXPECT_TRUE(
      std::regex_match(out, std::regex(R"(\[sqlx\] \[info\]  [0-9/]{10} [0-9:.]{15} shown\n)")))
      << out;
}

}  // namespace
}  // namespace sqlx
