/*
 * Runs real writers against files in temporary folders and checks names, sizes, modes and contents
 * on disk. The fixture hands each writer a settable clock, which fixes the copy names, and a
 * Cleaner shared only within that test. Copies are removed in the background, so tests that look
 * for removals call WaitIdle before listing the folder. Make defaults to a maximum of 100 bytes,
 * which keeps the boundary sums easy to follow.
 */
#include "pkg/rotate/rotating_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "pkg/rotate/names.h"
#include "tests/env/temp_dir.h"

namespace rotate {
namespace {

namespace fs = std::filesystem;
using testenv::ReadFile;
using testenv::TempDir;
using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits, so the result compares directly with values such as 0644.
  return st.st_mode & 07777;
}

// A clock that starts at a fixed instant and moves one millisecond per call,
// so that no two rotations share a copy name.
class StepClock {
 public:
  explicit StepClock(system_clock::time_point start) : start_(start) {}
  // Cleanup requests read the clock as well as rotations, so stamps of successive copies may lie
  // more than a millisecond apart.
  system_clock::time_point operator()() { return start_ + milliseconds(calls_++); }
  std::function<system_clock::time_point()> Fn() {
    // The function holds a pointer to this clock, so the clock must outlive each writer that uses
    // it. As a fixture member it outlives the writers local to a test.
    return [this] { return (*this)(); };
  }

 private:
  system_clock::time_point start_;
  std::atomic<int64_t> calls_{0};
};

// 06:07:00 UTC on 5 March 2024.
const system_clock::time_point kT0 = sys_days(year(2024) / 3 / 5) + hours(6) + minutes(7);

struct WriterTest : ::testing::Test {
  Settings Make(const std::string& name, int64_t max_size = 100) {
    Settings s;
    s.filename = dir / name;
    s.max_size = max_size;
    s.clock = clock.Fn();
    s.cleaner = cleaner;
    return s;
  }
  TempDir dir;
  StepClock clock{kT0};
  std::shared_ptr<Cleaner> cleaner = std::make_shared<Cleaner>();
};

// Two missing levels make MakeDirs recurse. The exact modes hold only under a umask that takes
// nothing from 0644 and 0744, such as 022.
TEST_F(WriterTest, CreatesTheFileAndItsFoldersWithTheirModes) {
  RotatingWriter w(Make("a/b/info.log"));
  ASSERT_TRUE(w.Write("one\n"));
  ASSERT_TRUE(w.Close());
  EXPECT_EQ(ReadFile(dir / "a/b/info.log"), "one\n");
  EXPECT_EQ(ModeOf(dir / "a/b/info.log"), 0644u);
  EXPECT_EQ(ModeOf(dir / "a"), 0744u);
  EXPECT_EQ(ModeOf(dir / "a/b"), 0744u);
}

TEST_F(WriterTest, AppendsWhileFileAndLineStayBelowTheMaximumElseRotates) {
  struct Case {
    size_t existing, line;
    bool rotates;
  } cases[] = {
      {60, 39, false},  // 99 < 100
      {60, 40, true},   // 100 is not below the maximum
      {0, 99, false},
      {0, 100, true},  // even an empty file moves aside for a full-size line
  };
  for (const Case& c : cases) {
    // A fresh folder for each case lets the number of files tell the outcome: one without a
    // rotation, two with it.
    TempDir d;
    Settings s = Make("info.log");
    s.filename = d / "info.log";
    std::ofstream(s.filename) << std::string(c.existing, 'x');
    RotatingWriter w(s);
    ASSERT_TRUE(w.Write(std::string(c.line, 'y')));
    ASSERT_TRUE(w.Close());
    const std::string live = ReadFile(s.filename);
    if (c.rotates) {
      EXPECT_EQ(live, std::string(c.line, 'y'));
      EXPECT_EQ(Names(d.path()).size(), 2u) << c.existing << "+" << c.line;
    } else {
      EXPECT_EQ(live, std::string(c.existing, 'x') + std::string(c.line, 'y'));
      EXPECT_EQ(Names(d.path()).size(), 1u) << c.existing << "+" << c.line;
    }
  }
}

// Here the writer already holds the file, so the decision comes from its own running size instead
// of from stat.
TEST_F(WriterTest, WhileOpenTheSameBoundaryHolds) {
  RotatingWriter w(Make("info.log"));
  ASSERT_TRUE(w.Write(std::string(50, 'a')));
  ASSERT_TRUE(w.Write(std::string(49, 'b')));  // 99
  EXPECT_EQ(Names(dir.path()).size(), 1u);
  ASSERT_TRUE(w.Write("c"));  // 100: rotates first
  ASSERT_TRUE(w.Close());
  EXPECT_EQ(ReadFile(dir / "info.log"), "c");
  EXPECT_EQ(Names(dir.path()).size(), 2u);
}

TEST_F(WriterTest, RefusesLinesLongerThanTheMaximum) {
  RotatingWriter w(Make("info.log"));
  auto refused = w.Write(std::string(101, 'z'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "write length 101 exceeds maximum file size 100");
  // The length is checked before anything is opened, so a refused line leaves no file behind.
  EXPECT_FALSE(fs::exists(dir / "info.log"));
  // A line of exactly the maximum fits a file that does not exist yet.
  ASSERT_TRUE(w.Write(std::string(100, 'z')));
  // Readable without a Close, since the writer hands the bytes straight to the system and keeps no
  // buffer.
  EXPECT_EQ(ReadFile(dir / "info.log").size(), 100u);
}

TEST_F(WriterTest, TheDefaultMaximumIsTenMegabytes) {
  EXPECT_EQ(Settings{}.max_size, 10485760);
  EXPECT_EQ(Settings{}.max_backups, 5);
  EXPECT_EQ(Settings{}.max_age, hours(24 * 7));
}

// 90 bytes and 20 more make 110, over the 100 allowed, so the old file moves aside. The clock
// stands at 06:07:08.009, which gives the copy's name, and the fresh file takes over mode 0600.
TEST_F(WriterTest, RotationMovesTheFileToAStampedCopyAndKeepsItsMode) {
  const std::string live = dir / "info.log";
  std::ofstream(live) << std::string(90, 'o');
  ::chmod(live.c_str(), 0600);
  Settings s = Make("info.log");
  // A clock that stands still is enough because only one rotation happens; a second would produce
  // the same name.
  s.clock = [] { return kT0 + seconds(8) + milliseconds(9); };
  RotatingWriter w(s);
  ASSERT_TRUE(w.Write(std::string(20, 'n')));
  ASSERT_TRUE(w.Close());
  EXPECT_THAT(Names(dir.path()),
              UnorderedElementsAre("info.log", "info-2024-03-05T06-07-08.009.log"));
  EXPECT_EQ(ReadFile(dir / "info-2024-03-05T06-07-08.009.log"), std::string(90, 'o'));
  EXPECT_EQ(ReadFile(live), std::string(20, 'n'));
  EXPECT_EQ(ModeOf(live), 0600u);
}

TEST_F(WriterTest, KeepsTheFiveNewestCopies) {
  // Each line fills the file, so each Write after the first finds 10 + 10 >= 10 and rotates. Eight
  // lines a to h leave h live and seven copies, of which a and b are the oldest and go.
  Settings s = Make("info.log", 10);
  {
    RotatingWriter w(s);
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(w.Write(std::string(10, static_cast<char>('a' + i))));
      ASSERT_TRUE(w.Close());
    }
  }
  cleaner->WaitIdle();
  std::set<std::string> names = Names(dir.path());
  ASSERT_EQ(names.size(), 6u);  // the live file and five copies
  EXPECT_EQ(ReadFile(dir / "info.log"), std::string(10, 'h'));
  // The copies left hold the five lines before the live one.
  std::string kept;
  // The set is sorted by name and the stamps sort by time, so the first letters come out oldest
  // first.
  for (const std::string& name : names) {
    if (name != "info.log") kept += ReadFile(dir / name).substr(0, 1);
  }
  EXPECT_EQ(kept, "cdefg");
}

TEST_F(WriterTest, DropsCopiesOlderThanSevenDaysAndLeavesOtherFilesAlone) {
  const auto stamp = [&](system_clock::time_point t) {
    return fs::path(BackupName(dir / "info.log", t)).filename().string();
  };
  // One second past the seven-day limit, while the next one is a day inside it.
  const std::string old_copy = stamp(kT0 - hours(24 * 7) - seconds(1));
  const std::string recent_copy = stamp(kT0 - hours(24 * 6));
  for (const std::string& name :
       {old_copy, recent_copy, std::string("info-notastamp.log"), std::string("error.log"),
        stamp(kT0 - hours(24 * 30)).replace(0, 4, "warn")}) {
    std::ofstream(dir / name) << "x";
  }
  Settings s = Make("info.log");
  s.clock = [] { return kT0; };
  RotatingWriter w(s);
  // The file is missing, so nothing rotates here; the cleanup comes from the request made on
  // opening.
  ASSERT_TRUE(w.Write("line\n"));
  cleaner->WaitIdle();
  std::set<std::string> names = Names(dir.path());
  EXPECT_FALSE(names.count(old_copy));
  EXPECT_TRUE(names.count(recent_copy));
  EXPECT_TRUE(names.count("info-notastamp.log"));
  EXPECT_TRUE(names.count("error.log"));
  // The recent copy, the three unrelated files and the new live file.
  EXPECT_EQ(names.size(), 5u);
}

TEST_F(WriterTest, ADeletedFileIsCreatedAgainByTheNextWrite) {
  RotatingWriter w(Make("info.log"));
  ASSERT_TRUE(w.Write("one\n"));
  // Without this the writer would go on writing to the removed file through its open descriptor.
  ASSERT_TRUE(w.Close());
  fs::remove(dir / "info.log");
  ASSERT_TRUE(w.Write("two\n"));
  ASSERT_TRUE(w.Close());
  EXPECT_EQ(ReadFile(dir / "info.log"), "two\n");
}

// A plain file in the path makes stat fail with "Not a directory", which ends the write at once.
// Behind the dangling link stat reports a missing file, so the writer goes on to make the folder
// and fails there, since the link already takes the name.
TEST_F(WriterTest, AFolderThatCannotBeMadeFailsTheWrite) {
  std::ofstream(dir / "plain") << "not a folder";
  fs::create_symlink(dir / "missing/target", dir / "dangling");
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {
      {"plain/info.log", "error getting log file info: Not a directory"},
      {"plain/sub/info.log", "error getting log file info: Not a directory"},
      {"dangling/info.log", "can't make directories for new logfile: mkdir "},
  };
  for (const Case& c : cases) {
    RotatingWriter w(Make(c.name));
    auto failed = w.Write("x\n");
    ASSERT_FALSE(failed) << c.name;
    EXPECT_THAT(failed.error().message(), ::testing::StartsWith(c.error));
  }
  // The failed attempt must not create the link's target either.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(WriterTest, ConcurrentLinesNeverInterleaveAcrossRotations) {
  Settings s = Make("info.log", 4096);
  s.max_backups = 0;  // keep every copy to count the lines
  s.max_age = seconds(0);
  RotatingWriter w(s);
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Bodies run from 10 to 99 characters and repeat one letter per thread, so a foreign
        // character in a line shows up.
        const std::string body(static_cast<size_t>(10 + (i * 7 + t) % 90),
                               static_cast<char>('a' + t));
        ASSERT_TRUE(w.Write("<" + std::to_string(t) + ":" + body + ">\n"));
        // Closing on every third line makes other threads find the file shut and open it again
        // between their own writes.
        if (i % 3 == 0) {
          ASSERT_TRUE(w.Close());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(w.Close());
  int lines = 0;
  for (const std::string& name : Names(dir.path())) {
    const std::string text = ReadFile(dir / name);
    EXPECT_LE(text.size(), 4096u);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line); ++lines) {
      ASSERT_GE(line.size(), 4u);
      ASSERT_EQ(line.front(), '<');
      ASSERT_EQ(line.back(), '>');
      const char fill = static_cast<char>('a' + (line[1] - '0'));
      // The fill starts at index 3, after "<", the thread's digit and ":". The first other
      // character must be the closing ">", or two lines were mixed.
      ASSERT_EQ(line.find_first_not_of(fill, 3), line.size() - 1) << line;
    }
  }
  // 8 threads with 300 lines each give 2400, so no line was lost or doubled over the rotations.
  EXPECT_EQ(lines, kThreads * kLines);
  EXPECT_GT(Names(dir.path()).size(), 1u);
}

}  // namespace
}  // namespace rotate
