// The start-up hook tells who asked of each line a file did not take; the
// line still reaches standard error.
#include <gtest/gtest.h>

#include <atomic>

#include "pkg/log/memory_writer.h"
#include "pkg/log/startup_logging.h"
#include "tests/env/temp_dir.h"

namespace logging {
namespace {

TEST(WriteFailedTest, CountsTheLinesAFileDidNotTake) {
  testenv::TempDir dir;
  // A file where the Error log's folder should be: that file cannot be made.
  std::string blocker = dir.Write("blocker", "x");
  std::atomic<int> failed{0};
  Logger logger;
  auto console = std::make_shared<MemoryWriter>();
  LoggingSetup setup;
  setup.info_path = dir / "logs/info.log";
  setup.error_path = blocker + "/error.log";
  setup.console.is_terminal = [] { return false; };
  setup.on_write_failed = [&failed] { ++failed; };
  ConfigureLogging(logger, std::move(setup));
  logger.SetOutput(console);

  logger.Info("fine");
  EXPECT_EQ(failed.load(), 0);
  logger.Error("lost in the file");
  logger.Error("this one too");
  EXPECT_EQ(failed.load(), 2);
  EXPECT_NE(console->Text().find("lost in the file"), std::string::npos);
  EXPECT_NE(testenv::ReadFile(dir / "logs/info.log").find("fine"), std::string::npos);
}

}  // namespace
}  // namespace logging
