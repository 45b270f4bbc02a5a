/*
 * Compares formatted lines byte for byte, for the start-up formats and for default options, with
 * and without a terminal. ZoneTest pins the local zone, MakeEntry supplies an entry with a fixed
 * time and caller, and OptionsFor replaces the terminal question, so the result does not depend on
 * the machine. The fixed time ends in 900 milliseconds, which must be cut and not rounded up to
 * the next second.
 */
#include "pkg/log/text_formatter.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "pkg/log/startup_logging.h"

namespace logging {
namespace {

using namespace std::chrono;

// 2024-03-05 06:07:08.9 UTC, shown in UTC+8.
const system_clock::time_point kWhen =
    sys_days(year(2024) / 3 / 5) + hours(6) + minutes(7) + seconds(8) + milliseconds(900);

class ZoneTest : public ::testing::Test {
 protected:
  // POSIX zone strings count westward, so CST-8 lies eight hours east of UTC and 06:07:08 UTC
  // shows as 14:07:08.
  void SetUp() override { UseZone("CST-8"); }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_value_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // localtime_r need not look at TZ again by itself, so each change of the variable is followed
    // by tzset.
    tzset();
  }
  static void UseZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  // Both are read while the fixture is constructed, before SetUp changes TZ, and in this order,
  // since saved_value_ is made from saved_. The pointer may go stale with the first setenv and is
  // later only compared with null; the text comes from the copy.
  const char* saved_ = getenv("TZ");
  std::string saved_value_ = saved_ ? saved_ : "";
};

Entry MakeEntry(Level level, std::string message, Fields fields = {{"appname", "quillon"}},
                bool caller = true) {
  Entry e;
  e.time = kWhen;
  e.level = level;
  e.message = std::move(message);
  e.fields = std::move(fields);
  if (caller) e.caller = Caller{"broadcast::StationAnn", "/src/station.cpp", 42};
  return e;
}

// kFile and kConsole take the start-up options. The two initial ones keep the defaults: the RFC
// 3339 layout and, on a terminal, seconds since the start.
enum class Format { kFile, kConsole, kConsoleTerminal, kInitial, kInitialTerminal };

TextFormatterOptions OptionsFor(Format format) {
  TextFormatterOptions o;
  switch (format) {
    case Format::kFile:
      o = FileFormatOptions();
      o.is_terminal = [] { return true; };  // the file format never colours
      break;
    case Format::kConsole:
      o = ConsoleFormatOptions();
      o.is_terminal = [] { return false; };
      break;
    case Format::kConsoleTerminal:
      o = ConsoleFormatOptions();
      o.is_terminal = [] { return true; };
      break;
    case Format::kInitial:
      o.is_terminal = [] { return false; };
      break;
    case Format::kInitialTerminal:
      o.is_terminal = [] { return true; };
      break;
  }
  // 75.5 seconds before the entry, so the count reads 0075. Only kInitialTerminal shows it: the
  // other formats print the entry's time.
  o.start = kWhen - milliseconds(75'500);
  return o;
}

std::string Format(Format format, const Entry& entry) {
  TextFormatter f(OptionsFor(format));
  auto line = f.Format(entry);
  // A failed Format is reported here without ending the test; the empty string then fails the
  // caller's comparison as well.
  EXPECT_TRUE(line);
  return line ? *line : "";
}

// The padding behind a message of five characters: 44 - 5.
const std::string kPad39(39, ' ');

using TextFormatTest = ZoneTest;

// The file rows show that each value is quoted, even an empty one (empty=""), while the console
// leaves an empty value bare (b=). On a terminal the padding follows from the characters left
// after one break is dropped: "line" is 4 wide and gets 40 spaces, "a\n" counts 2 and gets 42, and
// fifty letters get none. The space before the final break is there even without fields.
TEST_F(TextFormatTest, LinesMatchByteForByte) {
  struct Case {
    const char* what;
    // The function Format hides the enum of the same name, so the type needs the word enum here.
    // Format::kFile works without it, because a name before :: is looked up among types and
    // namespaces only.
    enum Format format;
    Entry entry;
    // The expected line, in up to three pieces: the padding stays readable.
    std::string line, padding = {}, rest = {};
  } cases[] = {
      {"file", Format::kFile, MakeEntry(Level::Info, "hello"),
       R"(time="2024-03-05 14:07:08" level="info" msg="hello" func="broadcast::StationAnn" )"
       R"(file="/src/station.cpp:42" appname="quillon")"
       "\n"},
      {"file, break and quotes in the message", Format::kFile,
       MakeEntry(Level::Error, "bad \"x\"\\\n"),
       R"(time="2024-03-05 14:07:08" level="error" msg="bad \"x\"\\\n" )"
       R"(func="broadcast::StationAnn" file="/src/station.cpp:42" appname="quillon")"
       "\n"},
      {"file, empty message, empty field", Format::kFile,
       MakeEntry(Level::Warn, "", {{"appname", "quillon"}, {"empty", ""}}),
       R"(time="2024-03-05 14:07:08" level="warning" func="broadcast::StationAnn" )"
       R"(file="/src/station.cpp:42" appname="quillon" empty="")"
       "\n"},
      {"file, bare logger", Format::kFile, MakeEntry(Level::Info, "hi", {}),
       R"(time="2024-03-05 14:07:08" level="info" msg="hi" func="broadcast::StationAnn" )"
       R"(file="/src/station.cpp:42")"
       "\n"},
      {"console", Format::kConsole, MakeEntry(Level::Info, "hello"),
       R"(time="2024-03-05 14:07:08" level=info msg=hello func="broadcast::StationAnn" )"
       R"(file="/src/station.cpp:42" appname=quillon)"
       "\n"},
      {"console, quoting where needed", Format::kConsole,
       MakeEntry(Level::Warn, "two words\n", {{"a", "x=y"}, {"b", ""}, {"c", "p/a_t-h.1@^+"}}),
       R"(time="2024-03-05 14:07:08" level=warning msg="two words\n" )"
       R"(func="broadcast::StationAnn" file="/src/station.cpp:42" a="x=y" b= c=p/a_t-h.1@^+)"
       "\n"},
      {"console, no caller", Format::kConsole, MakeEntry(Level::Error, "h\xc3\xa9", {}, false),
       "time=\"2024-03-05 14:07:08\" level=error msg=\"h\xc3\xa9\"\n"},
      {"console, fields that clash with fixed keys", Format::kConsole,
       MakeEntry(Level::Info, "m", {{"msg", "1"}, {"file", "2"}, {"level", "3"}}),
       R"(time="2024-03-05 14:07:08" level=info msg=m func="broadcast::StationAnn" )"
       R"(file="/src/station.cpp:42" fields.file=2 fields.level=3 fields.msg=1)"
       "\n"},
      {"terminal", Format::kConsoleTerminal, MakeEntry(Level::Info, "hello"),
       "\x1b[36mINFO\x1b[0m[2024-03-05 14:07:08]/src/station.cpp:42 broadcast::StationAnn() "
       "hello",
       kPad39, "  \x1b[36mappname\x1b[0m=quillon\n"},
      {"terminal, one trailing break dropped", Format::kConsoleTerminal,
       MakeEntry(Level::Warn, "line\n", {{"appname", "quillon"}, {"k", "a b"}}),
       "\x1b[33mWARN\x1b[0m[2024-03-05 14:07:08]/src/station.cpp:42 broadcast::StationAnn() "
       "line",
       std::string(40, ' '), "  \x1b[33mappname\x1b[0m=quillon \x1b[33mk\x1b[0m=\"a b\"\n"},
      {"terminal, only one break dropped", Format::kConsoleTerminal,
       MakeEntry(Level::Error, "a\n\n", {}),
       "\x1b[31mERRO\x1b[0m[2024-03-05 14:07:08]/src/station.cpp:42 broadcast::StationAnn() "
       "a\n",
       std::string(42, ' '), " \n"},
      {"terminal, width in characters", Format::kConsoleTerminal,
       MakeEntry(Level::Info, "h\xc3\xa9llo", {}, false),
       "\x1b[36mINFO\x1b[0m[2024-03-05 14:07:08] h\xc3\xa9llo", kPad39, " \n"},
      {"terminal, long message", Format::kConsoleTerminal,
       MakeEntry(Level::Info, std::string(50, 'm'), {}, false),
       "\x1b[36mINFO\x1b[0m[2024-03-05 14:07:08] ", std::string(50, 'm'), " \n"},
      {"initial", Format::kInitial,
       MakeEntry(Level::Info, "git commit code: 1a2b3c4", {{"appname", "quillon"}}, false),
       R"(time="2024-03-05T14:07:08+08:00" level=info msg="git commit code: 1a2b3c4" appname=quillon)"
       "\n"},
      {"initial, bare", Format::kInitial, MakeEntry(Level::Error, "x", {}, false),
       R"(time="2024-03-05T14:07:08+08:00" level=error msg=x)"
       "\n"},
      {"initial terminal", Format::kInitialTerminal,
       MakeEntry(Level::Info, "hello", {{"appname", "quillon"}}, false),
       "\x1b[36mINFO\x1b[0m[0075] hello", kPad39, "  \x1b[36mappname\x1b[0m=quillon\n"},
  };
  for (const Case& c : cases) {
    std::string line = c.line;
    line.append(c.padding).append(c.rest);
    EXPECT_EQ(Format(c.format, c.entry), line) << c.what;
  }
}

TEST_F(TextFormatTest, TerminalLinesColourAndShortenEachLevel) {
  struct Case {
    Level level;
    const char* head;
  } cases[] = {
      {Level::Panic, "\x1b[31mPANI\x1b[0m"}, {Level::Fatal, "\x1b[31mFATA\x1b[0m"},
      {Level::Error, "\x1b[31mERRO\x1b[0m"}, {Level::Warn, "\x1b[33mWARN\x1b[0m"},
      {Level::Info, "\x1b[36mINFO\x1b[0m"},  {Level::Debug, "\x1b[37mDEBU\x1b[0m"},
      {Level::Trace, "\x1b[37mTRAC\x1b[0m"},
  };
  // The four-letter heads are cut from the full names, which is why Error reads ERRO and Panic
  // PANI. Panic, Fatal and Error share one colour, as do Debug and Trace.
  for (const Case& c : cases) {
    const std::string line = Format(Format::kConsoleTerminal, MakeEntry(c.level, "m", {}));
    EXPECT_TRUE(line.starts_with(std::string(c.head) + "[2024-03-05 14:07:08]")) << line;
  }
}

TEST_F(TextFormatTest, AsksWhetherItIsOnATerminalOnce) {
  int asked = 0;
  TextFormatterOptions o = ConsoleFormatOptions();
  // True for the first question only: a second one would be answered with false and turn the later
  // lines plain.
  o.is_terminal = [&] { return ++asked == 1; };
  TextFormatter f(o);
  // Constructing the formatter must not ask yet; the first line does.
  EXPECT_EQ(asked, 0);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(f.Format(MakeEntry(Level::Info, "m"))->starts_with("\x1b[36m"));
  EXPECT_EQ(asked, 1);
  // The remembered answer is still "terminal", so the plain line that follows comes from the
  // switch alone.
  f.SetDisableColors(true);
  EXPECT_TRUE(f.Format(MakeEntry(Level::Info, "m"))->starts_with("time="));
}

TEST_F(TextFormatTest, Rfc3339ShowsTheZoneOffsetOrZ) {
  struct Case {
    const char* zone;
    // One row for each branch of the offset: zero gives Z, EST5 is west and gets a minus, and
    // IST-5:30 is east with minutes that are not zero.
    const char* time;
  } cases[] = {
      {"UTC0", "2024-03-05T06:07:08Z"},
      {"EST5", "2024-03-05T01:07:08-05:00"},
      {"IST-5:30", "2024-03-05T11:37:08+05:30"},
  };
  for (const Case& c : cases) {
    UseZone(c.zone);
    EXPECT_EQ(FormatTime(kWhen, TimeLayout::kRfc3339), c.time) << c.zone;
  }
  // Still in the last zone of the loop: 06:07:08 plus 5:30 is 11:37:08, and this layout writes no
  // offset. TearDown puts the zone back.
  EXPECT_EQ(FormatTime(kWhen, TimeLayout::kDateTime), "2024-03-05 11:37:08");
}

}  // namespace
}  // namespace logging
