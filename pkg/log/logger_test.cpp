#include "pkg/log/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/log/memory_writer.h"
#include "pkg/log/text_formatter.h"

namespace logging {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Logs from a function with a known name, on a known line.
int LogFromKnownPlace(Logger& logger) {
  // The Info call must stay directly below this line, or the returned number no longer matches the
  // reported one. The function sits outside the unnamed namespace so that its qualified name is
  // exactly logging::LogFromKnownPlace.
  const int line = __LINE__ + 1;
  logger.Info("here");
  return line;
}

namespace {

// A logger that writes to memory in the console format, not on a terminal.
struct Captured {
  // The body runs after all members are initialized, so out and errors already exist here although
  // they are declared after logger.
  Captured() {
    TextFormatterOptions o;
    // Fixes the answer to "not a terminal", so the expected text does not depend on where the
    // tests run.
    o.is_terminal = [] { return false; };
    o.time_layout = TimeLayout::kDateTime;
    logger.SetFormatter(std::make_shared<TextFormatter>(o));
    logger.SetOutput(out);
    logger.SetErrorOutput(errors);
  }
  Logger logger;
  std::shared_ptr<MemoryWriter> out = std::make_shared<MemoryWriter>();
  std::shared_ptr<MemoryWriter> errors = std::make_shared<MemoryWriter>();
};

// Records each entry it sees into a shared journal.
class JournalHook : public Hook {
 public:
  // A non-empty failure makes each Fire return that text as its error. The journal is held by
  // reference and must outlive the last entry logged.
  JournalHook(std::string name, std::vector<std::string>& journal, std::vector<Level> levels,
              std::string failure = "")
      : name_(std::move(name)),
        journal_(journal),
        levels_(std::move(levels)),
        failure_(std::move(failure)) {}
  std::vector<Level> Levels() const override { return levels_; }
  errors::Status Fire(const Entry& entry) override {
    // Recorded before the failure is returned, so the journal also shows a hook that ran and
    // failed.
    journal_.push_back(name_ + ":" + entry.message);
    if (!failure_.empty()) return errors::Fail(failure_);
    return {};
  }

 private:
  std::string name_;
  std::vector<std::string>& journal_;
  std::vector<Level> levels_;
  std::string failure_;
};

// Adds a fixed "line" to the journal the hooks use; the text is ignored because only its place
// among the hook entries matters.
class JournalWriter : public Writer {
 public:
  explicit JournalWriter(std::vector<std::string>& journal) : journal_(journal) {}
  errors::Status Write(std::string_view) override {
    journal_.push_back("line");
    return {};
  }

 private:
  std::vector<std::string>& journal_;
};

class FailingFormatter : public Formatter {
 public:
  errors::Result<std::string> Format(const Entry&) override { return errors::Fail("no format"); }
};

class FailingWriter : public Writer {
 public:
  errors::Status Write(std::string_view) override { return errors::Fail("disk full"); }
};

TEST(LevelTest, NamesAndParsing) {
  const char* names[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  for (int i = 0; i < 7; ++i) {
    // Ties the numbers to the order of severity, which Logger::Enabled relies on when it compares
    // levels.
    EXPECT_EQ(static_cast<int>(kAllLevels[i]), i);
    EXPECT_EQ(LevelName(kAllLevels[i]), names[i]);
    EXPECT_EQ(ParseLevel(names[i]), kAllLevels[i]);
  }
  struct Case {
    const char* text;
    Level level;
  } accepted[] = {{"WARNING", Level::Warn}, {"warn", Level::Warn},   {"Warn", Level::Warn},
                  {"INFO", Level::Info},    {"dEbUg", Level::Debug}, {"PANIC", Level::Panic}};
  for (const Case& c : accepted) EXPECT_EQ(ParseLevel(c.text), c.level) << c.text;
  // Digits, the empty text, a leading space, and longer or shortened names are all refused:
  // matching ignores letter case and nothing else.
  for (const char* bad : {"5", "4", "", "warnings", " info", "information", "err"}) {
    auto parsed = ParseLevel(bad);
    // ASSERT leaves the test here, since the next line reads an error that exists only after a
    // failed parse.
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message(), std::string("not a valid log level: \"") + bad + "\"");
  }
}

TEST(LoggerTest, WritesInfoAndMoreSevereOnly) {
  Captured c;
  std::vector<std::string> journal;
  // Registered for all seven levels, so the missing "t" and "d 1" in the journal show that the
  // threshold stops an entry before its hooks, not just before the output.
  c.logger.AddHook(std::make_shared<JournalHook>(
      "hook", journal, std::vector<Level>(std::begin(kAllLevels), std::end(kAllLevels))));
  c.logger.Trace("t");
  c.logger.Debugf("d {}", 1);
  c.logger.Info("i");
  c.logger.Warnf("w {}", 2);
  c.logger.Error("e");
  EXPECT_THAT(journal, ElementsAre("hook:i", "hook:w 2", "hook:e"));
  EXPECT_THAT(c.out->Lines(),
              ElementsAre(HasSubstr("level=info msg=i"), HasSubstr("level=warning msg=\"w 2\""),
                          HasSubstr("level=error msg=e")));
  EXPECT_FALSE(c.logger.Enabled(Level::Debug));
  EXPECT_TRUE(c.logger.Enabled(Level::Info));
}

TEST(LoggerTest, EntriesCarryTimeFieldsAndCallerWhenAsked) {
  Captured c;
  c.logger.SetClock([] { return std::chrono::system_clock::time_point{}; });
  // Formats the same instant in the same layout as the logger does, so no date text has to be
  // spelled out.
  const std::string epoch = FormatTime({}, TimeLayout::kDateTime);
  EntryTemplate shared(c.logger, {{"appname", "quillon"}});

  shared.Info("before");
  c.logger.SetReportCaller(true);
  // Goes through the bare logger, so its line has a caller but no appname. The line before has
  // appname but no caller, as reporting was still off.
  const int line = LogFromKnownPlace(c.logger);
  // The regex accepts any line number here; it checks that the caller is this test's body and not
  // the template that forwarded the call.
  shared.Infof("n={}", 7);
  EXPECT_THAT(c.out->Lines(),
              ElementsAre("time=\"" + epoch + "\" level=info msg=before appname=quillon",
                          "time=\"" + epoch +
                              "\" level=info msg=here func=\"logging::LogFromKnownPlace\" file=\"" +
                              __FILE__ + ":" + std::to_string(line) + "\"",
                          MatchesRegex(".* msg=\"n=7\" func=\"logging::.*TestBody\" file=\".*"
                                       "logger_test.cpp:[0-9]+\" appname=quillon")));
}

TEST(LoggerTest, HooksRunInOrderBeforeTheLineAndTheFirstFailureStopsThem) {
  Captured c;
  std::vector<std::string> journal;
  c.logger.SetOutput(std::make_shared<JournalWriter>(journal));
  c.logger.AddHook(std::make_shared<JournalHook>("a", journal, std::vector{Level::Info}));
  // Sits between a and c and fails each time. Entry 1 gives a:1, b:1, line; entry 2 gives b:2,
  // line, since a is not registered for Error. The hook c never runs, and each failure is reported
  // once.
  c.logger.AddHook(
      std::make_shared<JournalHook>("b", journal, std::vector{Level::Info, Level::Error}, "boom"));
  c.logger.AddHook(
      std::make_shared<JournalHook>("c", journal, std::vector{Level::Info, Level::Error}));
  c.logger.Info("1");
  c.logger.Error("2");
  EXPECT_THAT(journal, ElementsAre("a:1", "b:1", "line", "b:2", "line"));
  EXPECT_EQ(c.errors->Text(), "Failed to fire hook: boom\nFailed to fire hook: boom\n");
}

TEST(LoggerTest, ReportsFormatAndWriteFailures) {
  Captured c;
  c.logger.SetFormatter(std::make_shared<FailingFormatter>());
  c.logger.Info("x");
  EXPECT_EQ(c.errors->Text(), "Failed to obtain reader, no format\n");
  // A failed format leaves nothing to write, so the normal output stays empty.
  EXPECT_EQ(c.out->Text(), "");

  Captured d;
  d.logger.SetOutput(std::make_shared<FailingWriter>());
  d.logger.Info("x");
  EXPECT_EQ(d.errors->Text(), "Failed to write to log, disk full\n");
}

// A hook that logs through the logger that fires it: this only returns if
// the logger holds no lock while hooks run.
class ReentrantHook : public Hook {
 public:
  explicit ReentrantHook(Logger& logger) : logger_(logger) {}
  // Only Warn, while Fire logs at Info: the nested entry does not fire this hook again, so there
  // is no endless recursion.
  std::vector<Level> Levels() const override { return {Level::Warn}; }
  errors::Status Fire(const Entry&) override {
    logger_.Info("from the hook");
    return {};
  }

 private:
  Logger& logger_;
};

TEST(LoggerTest, HooksRunWithoutTheLoggersLock) {
  Captured c;
  c.logger.AddHook(std::make_shared<ReentrantHook>(c.logger));
  c.logger.Warn("w");
  // The hook's line comes first because its whole Info call completes before the Warn entry is
  // written.
  EXPECT_THAT(c.out->Lines(), ElementsAre(HasSubstr("msg=\"from the hook\""), HasSubstr("msg=w")));
}

TEST(LoggerTest, NewLoggerMakesOneTemplateWithAppname) {
  std::vector<std::thread> threads;
  std::atomic<EntryTemplate*> seen[8] = {};
  // Eight threads may race to make the template; a second construction would show up as a
  // differing address.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &ProcessLogger(); });
  for (auto& t : threads) t.join();
  for (auto& slot : seen) EXPECT_EQ(slot.load(), &ProcessLogger());
  EXPECT_EQ(ProcessLogger().fields(), (Fields{{"appname", "quillon"}}));
  EXPECT_NE(&ProcessLogger().Bare(), &StandardLogger());
}

TEST(LoggerDeathTest, PanicWritesTheEntryThenEndsWithStatusTwo) {
  // In this style the child runs the test binary anew instead of continuing from a fork of the
  // current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // ExitedWithCode needs a normal exit with this status, so death by a signal such as abort would
  // fail the test. The pattern is searched for in the child's standard error.
  EXPECT_EXIT(
      {
        Logger logger;
        logger.Panic("cannot go on");
      },
      ::testing::ExitedWithCode(2), "level=panic msg=\"cannot go on\"");
}

TEST(LoggerDeathTest, FatalWritesTheEntryThenEndsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Logger logger;
        logger.Fatalf("stop {}", 1);
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"stop 1\"");
}

}  // namespace
}  // namespace logging
