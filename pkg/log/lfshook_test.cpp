/*
 * Exercises LfsHook through NewHook and Fire, with in-memory writers for the writer routes and
 * temporary directories for the file routes. Small formatters stand in for the text format, so
 * expected output stays short and formatting can be made to fail. Two tests redirect the
 * process-wide StandardLogger to catch the hook's own report, and must put it back for the tests
 * that follow.
 */
#include "pkg/log/lfshook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/log/memory_writer.h"
#include "pkg/log/stderr_writer.h"
#include "pkg/log/text_formatter.h"
#include "tests/env/temp_dir.h"

namespace logging {
namespace {

namespace fs = std::filesystem;
using testenv::ReadFile;
using testenv::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Whether this process holds a descriptor open on path.
bool HoldsOpen(const std::string& path) {
  // Each entry here is a symbolic link to what the descriptor refers to, so path must be absolute
  // to match. The error_code form keeps a link that cannot be read from throwing; it then yields
  // an empty path, which does not match.
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec) == path) return true;
  }
  return false;
}

// The remaining fields keep their defaults, the time included, which lets a test below predict the
// time stamp.
Entry At(Level level, std::string message) {
  Entry e;
  e.level = level;
  e.message = std::move(message);
  return e;
}

// Writes "<level>:<message>" lines.
class ShortFormatter : public Formatter {
 public:
  errors::Result<std::string> Format(const Entry& e) override {
    return std::string(LevelName(e.level)) + ":" + e.message + "\n";
  }
};

// Refuses every entry, to drive the paths on which no line can be produced.
class FailingFormatter : public Formatter {
 public:
  errors::Result<std::string> Format(const Entry&) override { return errors::Fail("no format"); }
};

// Uses EXPECT because ASSERT needs a function returning void; a refused output gives a null hook.
// The message is evaluated on failure alone, so error() is not called on a success.
std::shared_ptr<LfsHook> MustHook(HookOutput output, std::shared_ptr<Formatter> f) {
  auto hook = NewHook(std::move(output), std::move(f));
  EXPECT_TRUE(hook) << hook.error().message();
  return hook ? *hook : nullptr;
}

TEST(NewHookTest, RefusesOtherKindsOfOutput) {
  auto refused = NewHook(OtherOutput{"int"}, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsupported level map type: int");
  // An empty HookOutput holds its first alternative, an OtherOutput whose kind defaults to
  // "<nil>".
  auto empty = NewHook(HookOutput{}, nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "unsupported level map type: <nil>");
}

TEST(NewHookTest, IsRegisteredForAllSevenLevelsWhateverItHolds) {
  auto hook = MustHook(WriterMap{{Level::Info, std::make_shared<MemoryWriter>()}}, nullptr);
  EXPECT_THAT(hook->Levels(), ElementsAre(Level::Panic, Level::Fatal, Level::Error, Level::Warn,
                                          Level::Info, Level::Debug, Level::Trace));
}

TEST(LfsHookTest, WriterMapRoutesByLevelAndDefaultWriterTakesTheRest) {
  auto info = std::make_shared<MemoryWriter>();
  auto error = std::make_shared<MemoryWriter>();
  auto rest = std::make_shared<MemoryWriter>();
  auto hook = MustHook(WriterMap{{Level::Info, info}, {Level::Error, error}},
                       std::make_shared<ShortFormatter>());
  // Warn has no writer yet, and Fire must still succeed. Its "a" is dropped for good, which is why
  // rest later holds only "warning:b".
  for (Level level : {Level::Info, Level::Error, Level::Warn})
    ASSERT_TRUE(hook->Fire(At(level, "a")));
  EXPECT_EQ(info->Text(), "info:a\n");
  EXPECT_EQ(error->Text(), "error:a\n");

  hook->SetDefaultWriter(rest);
  ASSERT_TRUE(hook->Fire(At(Level::Warn, "b")));
  ASSERT_TRUE(hook->Fire(At(Level::Info, "b")));
  EXPECT_EQ(rest->Text(), "warning:b\n");
  EXPECT_EQ(info->Text(), "info:a\ninfo:b\n");
}

TEST(LfsHookTest, AHookWithWritersNeverWritesFiles) {
  TempDir dir;
  auto out = std::make_shared<MemoryWriter>();
  auto hook = MustHook(std::shared_ptr<Writer>(out), std::make_shared<ShortFormatter>());
  // Both destinations are now set. Fire looks at the writers first, so the path is not used and no
  // file appears.
  hook->SetDefaultPath(dir / "never.log");
  ASSERT_TRUE(hook->Fire(At(Level::Warn, "w")));
  EXPECT_EQ(out->Text(), "warning:w\n");
  EXPECT_FALSE(fs::exists(dir / "never.log"));
}

TEST(LfsHookTest, DefaultPathAppendsEachEntryAndHoldsNoFileOpen) {
  TempDir dir;
  // The logs folder does not exist yet, so this also checks that writing creates it.
  auto hook = MustHook(dir / "logs/all.log", std::make_shared<ShortFormatter>());
  ASSERT_TRUE(hook->Fire(At(Level::Warn, "1")));
  ASSERT_TRUE(hook->Fire(At(Level::Debug, "2")));
  EXPECT_EQ(ReadFile(dir / "logs/all.log"), "warning:1\ndebug:2\n");
  EXPECT_FALSE(HoldsOpen(dir / "logs/all.log"));
  // A writer that kept its descriptor would go on writing to the removed file. Opening by path for
  // each entry gives a new file that holds the third line alone.
  fs::remove(dir / "logs/all.log");  // moved away while the process runs
  ASSERT_TRUE(hook->Fire(At(Level::Info, "3")));
  EXPECT_EQ(ReadFile(dir / "logs/all.log"), "info:3\n");
}

TEST(LfsHookTest, LoggerMapWritesItsLevelsOnly) {
  TempDir dir;
  rotate::Settings settings;
  settings.filename = dir / "i.log";
  auto info = std::make_shared<rotate::RotatingWriter>(settings);
  auto hook = MustHook(LoggerMap{{Level::Info, info}}, std::make_shared<ShortFormatter>());
  ASSERT_TRUE(hook->Fire(At(Level::Info, "x")));
  // Error is not in the map and there is no default path, so the entry is dropped and Fire reports
  // success. The directory count below shows that no second file was made.
  ASSERT_TRUE(hook->Fire(At(Level::Error, "y")));
  EXPECT_EQ(ReadFile(dir / "i.log"), "info:x\n");
  EXPECT_FALSE(HoldsOpen(dir / "i.log"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / ""), fs::directory_iterator()), 1);
}

TEST(LfsHookTest, FileFailuresAndOverlongLinesCostTheLineOnly) {
  TempDir dir;
  // A regular file stands where the path needs a folder, so the log cannot be opened, yet Fire
  // must still report success.
  std::ofstream(dir / "plain") << "a file, not a folder";
  auto hook = MustHook(dir / "plain/x.log", std::make_shared<ShortFormatter>());
  EXPECT_TRUE(hook->Fire(At(Level::Info, "lost")));

  auto small = MustHook(dir / "small.log", std::make_shared<ShortFormatter>());
  rotate::Settings tiny;
  // "info:much too long" with its newline is 19 bytes and is refused. "info:fits" with its newline
  // is exactly 10 and is written, so a line as long as the limit still passes.
  tiny.max_size = 10;
  small->SetRotation(tiny);
  EXPECT_TRUE(small->Fire(At(Level::Info, "much too long")));
  EXPECT_TRUE(small->Fire(At(Level::Info, "fits")));
  EXPECT_EQ(ReadFile(dir / "small.log"), "info:fits\n");
}

TEST(LfsHookTest, SetFormatterSwitchesTextColoursOff) {
  auto out = std::make_shared<MemoryWriter>();
  TextFormatterOptions coloured;
  coloured.force_colors = true;
  auto text = std::make_shared<TextFormatter>(coloured);
  auto hook = MustHook(std::shared_ptr<Writer>(out), text);
  // The hook shares the formatter with this test, so the switch shows on the test's own pointer,
  // and it wins over force_colors.
  EXPECT_TRUE(text->colors_disabled());
  ASSERT_TRUE(hook->Fire(At(Level::Info, "m")));
  EXPECT_THAT(out->Text(), StartsWith("time="));

  // No formatter: the plain text format.
  auto plain_out = std::make_shared<MemoryWriter>();
  auto plain = MustHook(std::shared_ptr<Writer>(plain_out), nullptr);
  ASSERT_TRUE(plain->Fire(At(Level::Info, "m n")));
  // The entry's time was never set, so the expected stamp is that of a default time value. The
  // message is quoted because it contains a space.
  EXPECT_EQ(plain_out->Text(),
            "time=\"" + FormatTime({}, TimeLayout::kRfc3339) + "\" level=info msg=\"m n\"\n");
}

// Follows one failure to three places: nothing reaches the hook's writer, the standard logger gets
// the report, and the logger that fired the hook writes the returned error to its error output.
TEST(LfsHookTest, AFormatFailureIsReportedBesideTheHookAndReturned) {
  auto report = std::make_shared<MemoryWriter>();
  StandardLogger().SetOutput(report);
  auto out = std::make_shared<MemoryWriter>();
  auto hook = MustHook(std::shared_ptr<Writer>(out), std::make_shared<FailingFormatter>());

  Logger logger;
  auto logger_errors = std::make_shared<MemoryWriter>();
  logger.SetOutput(std::make_shared<MemoryWriter>());
  logger.SetErrorOutput(logger_errors);
  logger.AddHook(hook);
  logger.Warn("w");
  StandardLogger().SetOutput(StderrWriter());

  EXPECT_THAT(out->Text(), IsEmpty());
  EXPECT_THAT(
      report->Lines(),
      ElementsAre(HasSubstr("level=info msg=\"failed to generate string for entry: no format\"")));
  EXPECT_EQ(logger_errors->Text(), "Failed to fire hook: no format\n");
}

TEST(LfsHookTest, AFormatFailureWithFilesWritesNothing) {
  TempDir dir;
  auto report = std::make_shared<MemoryWriter>();
  StandardLogger().SetOutput(report);
  auto hook = MustHook(dir / "f.log", std::make_shared<FailingFormatter>());
  auto fired = hook->Fire(At(Level::Info, "x"));
  // Restored before the ASSERT, which leaves the test on failure and would otherwise keep the
  // shared logger on this test's writer.
  StandardLogger().SetOutput(StderrWriter());
  ASSERT_FALSE(fired);
  EXPECT_EQ(fired.error().message(), "no format");
  // Formatting comes before the writer's first write, so a failed format does not even create the
  // file. Unlike a failed write, it is returned from Fire.
  EXPECT_FALSE(fs::exists(dir / "f.log"));
  EXPECT_EQ(report->Lines().size(), 1u);
}

TEST(LfsHookTest, AnEmptyHookDoesNothing) {
  // Built without NewHook, so no formatter is set either. Fire must return before it would need
  // one.
  LfsHook hook;
  EXPECT_TRUE(hook.Fire(At(Level::Info, "x")));
}

}  // namespace
}  // namespace logging
