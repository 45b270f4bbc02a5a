/*
 * Runs the start-up configuration on loggers of the tests' own and compares what reaches the files
 * with what reaches standard error. Most cases go through Configured, which keeps standard error
 * in memory and fixes the clock, so whole lines can be predicted. The death test cannot do that,
 * because its logger ends the process: it logs in a child and reads the files afterwards from a
 * folder both processes know.
 */
#include "pkg/log/startup_logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "pkg/log/memory_writer.h"
#include "tests/env/temp_dir.h"

namespace logging {
namespace {

namespace fs = std::filesystem;
using testenv::ReadFile;
using testenv::TempDir;
using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const system_clock::time_point kWhen = sys_days(year(2024) / 3 / 5) + hours(6) + minutes(7);

// The start-up configuration on a logger of its own, standard error in memory.
struct Configured {
  // The order matters: is_terminal has to be replaced before the setup is moved away. The default
  // would ask about descriptor 2 and not the memory writer, so a run from a terminal would give
  // coloured lines. Output and clock are replaced before the first entry is logged.
  explicit Configured(std::string info, std::string error) {
    LoggingSetup setup;
    setup.info_path = std::move(info);
    setup.error_path = std::move(error);
    setup.console.is_terminal = [] { return false; };
    ConfigureLogging(logger, std::move(setup));
    logger.SetOutput(console);
    logger.SetClock([] { return kWhen; });
  }
  Logger logger;
  std::shared_ptr<MemoryWriter> console = std::make_shared<MemoryWriter>();
  // Formatted by the code under test in the local zone, so the expected lines hold whatever zone
  // the machine is in.
  const std::string time = FormatTime(kWhen, TimeLayout::kDateTime);
};

TEST(StartupLoggingTest, InfoAndErrorReachTheirFilesOtherLevelsOnlyStandardError) {
  TempDir dir;
  Configured c(dir / "logs/info.log", dir / "logs/error.log");
  EntryTemplate shared(c.logger, {{"appname", "quillon"}});
  // The number of the Info call right below. The calls stand one to a line, so Error is line + 1,
  // Warn line + 2 and the last, bare Info line + 5. Adding, wrapping or moving a call breaks these
  // sums.
  const int line = __LINE__ + 1;
  shared.Info("started");
  shared.Error("broken\n");
  shared.Warn("careful");
  shared.Debug("hidden");
  shared.Trace("hidden");
  c.logger.Info("");

  // One text serves both formats, since the console also quotes values that contain a colon. The
  // function is spelled as GCC prints it; Clang writes an unnamed namespace differently.
  const std::string where =
      std::string("func=\"logging::{anonymous}::StartupLoggingTest_") +
      "InfoAndErrorReachTheirFilesOtherLevelsOnlyStandardError_Test::TestBody\" "
      "file=\"" +
      __FILE__ + ":";
  const std::string t = "time=\"" + c.time + "\" ";
  // The second line has no msg because its message is empty, and no appname because it was logged
  // on the logger itself and not through the template.
  EXPECT_THAT(ReadLines(dir / "logs/info.log"),
              ElementsAre(t + "level=\"info\" msg=\"started\" " + where + std::to_string(line) +
                              "\" appname=\"quillon\"",
                          t + "level=\"info\" " + where + std::to_string(line + 5) + "\""));
  EXPECT_THAT(ReadLines(dir / "logs/error.log"),
              ElementsAre(t + "level=\"error\" msg=\"broken\\n\" " + where +
                          std::to_string(line + 1) + "\" appname=\"quillon\""));
  EXPECT_THAT(c.console->Lines(),
              ElementsAre(t + "level=info msg=started " + where + std::to_string(line) +
                              "\" appname=quillon",
                          t + "level=error msg=\"broken\\n\" " + where + std::to_string(line + 1) +
                              "\" appname=quillon",
                          t + "level=warning msg=careful " + where + std::to_string(line + 2) +
                              "\" appname=quillon",
                          t + "level=info " + where + std::to_string(line + 5) + "\""));
}

TEST(StartupLoggingTest, OneFileForBothLevelsGetsBothInOrder) {
  TempDir dir;
  // Each path gets a writer of its own even when the paths are equal, so two writers share this
  // file and neither may overwrite what the other wrote.
  Configured c(dir / "all.log", dir / "all.log");
  c.logger.Info("one");
  c.logger.Error("two");
  c.logger.Info("three");
  const auto lines = ReadLines(dir / "all.log");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("msg=\"one\""));
  EXPECT_THAT(lines[1], HasSubstr("msg=\"two\""));
  EXPECT_THAT(lines[2], HasSubstr("msg=\"three\""));
}

TEST(StartupLoggingTest, AnEmptyInfoPathMeansTheProgramNamedTemporaryFile) {
  TempDir dir;
  const char* saved = getenv("TMPDIR");
  // The value is copied before setenv, which may invalidate the pointer from getenv. After that,
  // saved only tells whether the variable was set at all.
  const std::string restore = saved ? saved : "";
  setenv("TMPDIR", dir.path().c_str(), 1);
  {
    // The inner block ends the logger's life before TMPDIR is put back, so the entry is logged
    // while the variable still points to the test's folder.
    Configured c("", dir / "error.log");
    c.logger.Info("to the temporary file");
  }
  if (saved) {
    setenv("TMPDIR", restore.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_THAT(ReadFile(dir / (std::string(program_invocation_short_name) + ".log")),
              HasSubstr("msg=\"to the temporary file\""));
}

TEST(StartupLoggingTest, AFolderThatCannotBeMadeCostsTheFileLineOnly) {
  TempDir dir;
  std::ofstream(dir / "plain") << "a file";
  // plain is a regular file, so no folder of that name can be made and neither log file can be
  // opened.
  Configured c(dir / "plain/info.log", dir / "plain/error.log");
  c.logger.Info("still shown");
  EXPECT_THAT(c.console->Lines(), ElementsAre(HasSubstr("msg=\"still shown\"")));
}

TEST(StartupLoggingTest, ConcurrentEntriesReachTheFileWhole) {
  TempDir dir;
  Configured c(dir / "all.log", dir / "all.log");
  constexpr int kThreads = 8, kEntries = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < kEntries; ++i) {
        // The length runs from 1 to 200 and the letter names the thread: t = 2, i = 20 gives 1 +
        // 262 % 200 = 63 times 'c'. A line torn by another thread would show a foreign letter or
        // lose its frame.
        const std::string body(static_cast<size_t>(1 + (i * 13 + t) % 200),
                               static_cast<char>('a' + t));
        // Odd entries are errors and even ones infos, so both writers on the one file are busy at
        // the same time.
        if (i % 2) {
          c.logger.Errorf("{} {} {}", t, i, body);
        } else {
          c.logger.Infof("{} {} {}", t, i, body);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto lines = ReadLines(dir / "all.log");
  // 8 * 250 = 2000 lines, none dropped: this overload of ConfigureLogging adds no flood limit. The
  // order between threads is left open.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEntries));
  const std::string tail_start = "\" func=\"";
  for (const std::string& line : lines) {
    // time="..." level="info|error" msg="<thread> <n> <fill>" func="..." file="...:N"
    ASSERT_TRUE(line.starts_with("time=\"" + c.time + "\" level=\"")) << line;
    const size_t msg = line.find("\" msg=\"");
    const size_t func = line.find(tail_start);
    ASSERT_NE(msg, std::string::npos) << line;
    ASSERT_NE(func, std::string::npos) << line;
    // Both level=" and " msg=" are seven characters long, hence the two sevens here and the one in
    // the message's substr below.
    const std::string level =
        line.substr(line.find("level=\"") + 7, msg - line.find("level=\"") - 7);
    EXPECT_TRUE(level == "info" || level == "error") << line;
    std::istringstream words(line.substr(msg + 7, func - msg - 7));
    int thread = -1, n = -1;
    std::string fill;
    ASSERT_TRUE(words >> thread >> n >> fill) << line;
    EXPECT_EQ(level, n % 2 ? "error" : "info") << line;
    ASSERT_EQ(fill.find_first_not_of(static_cast<char>('a' + thread)), std::string::npos) << line;
    ASSERT_TRUE(line.ends_with("\"")) << line;
    ASSERT_NE(line.find("\" file=\"", func), std::string::npos) << line;
  }
  EXPECT_EQ(c.console->Lines().size(), lines.size());
}

// Body of the death test's child. The output stays on the real standard error, where EXPECT_EXIT
// looks for the last line. If Panic returned, Fatal would run next and the child would end with
// the status expected for Fatal, 1 instead of 2.
void LogThenEnd(const std::string& info, const std::string& error, Level level) {
  Logger logger;
  LoggingSetup setup;
  setup.info_path = info;
  setup.error_path = error;
  setup.console.is_terminal = [] { return false; };
  ConfigureLogging(logger, std::move(setup));
  logger.Info("before");
  if (level == Level::Panic) logger.Panic("the end");
  logger.Fatal("the end");
}

TEST(StartupLoggingDeathTest, FatalAndPanicReachStandardErrorOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this body again from the start: it takes the parent's
  // folder from the environment instead of making one of its own.
  constexpr const char* kDirVariable = "STARTUP_LOGGING_DEATH_DIR";
  // Filled only in the process that made the folder; it also decides who removes the variable at
  // the end.
  std::optional<TempDir> own;
  std::string base;
  if (const char* inherited = getenv(kDirVariable)) {
    base = inherited;
  } else {
    own.emplace();
    base = own->path();
    setenv(kDirVariable, base.c_str(), 1);
  }
  struct Case {
    Level level;
    int status;
    const char* line;
  } cases[] = {{Level::Fatal, 1, "level=fatal msg=\"the end\""},
               {Level::Panic, 2, "level=panic msg=\"the end\""}};
  for (const Case& c : cases) {
    // One folder per status, base/1 and base/2, so each info.log holds a single "before". The
    // child for Panic passes the Fatal case on its way, and the checks below then read what the
    // Fatal child left there.
    const std::string dir = base + "/" + std::to_string(c.status);
    EXPECT_EXIT(LogThenEnd(dir + "/info.log", dir + "/error.log", c.level),
                ::testing::ExitedWithCode(c.status), c.line);
    EXPECT_THAT(ReadLines(dir + "/info.log"), ElementsAre(HasSubstr("msg=\"before\"")));
    // The missing file shows two things: Fatal and Panic entries do not go to the Error file, and
    // a configured path that gets no entry is not created.
    EXPECT_FALSE(fs::exists(dir + "/error.log"));
  }
  if (own) unsetenv(kDirVariable);
}

}  // namespace
}  // namespace logging
