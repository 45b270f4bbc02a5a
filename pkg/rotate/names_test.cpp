/*
 * Pins down the naming of log files and their copies: how a path is split, what a copy is called,
 * which names are read back as copies and where the default file lies. Expected names are written
 * out in full, so a change of layout shows up here before it orphans copies already on disk.
 */
#include "pkg/rotate/names.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

namespace rotate {
namespace {

using namespace std::chrono;

// Builds the UTC time from calendar types, without the code under test, so an error there cannot
// cancel itself out.
system_clock::time_point At(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) +
         milliseconds(ms);
}

TEST(NamesTest, SplitsFolderStemAndExtension) {
  struct Case {
    const char* filename;
    const char* dir;
    const char* stem;
    const char* ext;
  } cases[] = {
      {"logs/info.log", "logs", "info", ".log"},
      {"/var/log/app/error.log", "/var/log/app", "error", ".log"},
      {"info.log", ".", "info", ".log"},
      {"/info.log", "/", "info", ".log"},
      {"logs/archive.tar.gz", "logs", "archive.tar", ".gz"},
      {"logs/noext", "logs", "noext", ""},
      {"my.dir/noext", "my.dir", "noext", ""},
  };
  for (const Case& c : cases) {
    const FileParts parts = SplitName(c.filename);
    EXPECT_EQ(parts.dir, c.dir) << c.filename;
    EXPECT_EQ(parts.stem, c.stem) << c.filename;
    EXPECT_EQ(parts.ext, c.ext) << c.filename;
  }
}

TEST(NamesTest, BackupNamesCarryTheUtcRotationTimeInMilliseconds) {
  // The small numbers show that each field is padded with zeros: month 3 becomes 03 and 9 ms
  // becomes 009.
  const auto t =
      At(2024, 3, 5, 6, 7, 8, 9) + microseconds(999);  // the fraction is cut, not rounded
  EXPECT_EQ(BackupName("logs/info.log", t), "logs/info-2024-03-05T06-07-08.009.log");
  EXPECT_EQ(BackupName("info.log", t), "info-2024-03-05T06-07-08.009.log");
  EXPECT_EQ(BackupName("/l/archive.tar.gz", t), "/l/archive.tar-2024-03-05T06-07-08.009.gz");
  EXPECT_EQ(BackupName("/l/noext", At(1999, 12, 31, 23, 59, 59, 999)),
            "/l/noext-1999-12-31T23-59-59.999");
}

TEST(NamesTest, StampsAreReadBackOnlyFromCopiesOfTheSameFile) {
  const FileParts info = SplitName("logs/info.log");
  // 29 February exists in 2024 but not in 2023, so the same day serves as a valid stamp here and
  // as a refused one below.
  const auto t = At(2024, 2, 29, 23, 5, 1, 250);
  EXPECT_EQ(StampFromBackupName("info-2024-02-29T23-05-01.250.log", info), t);
  // Covers the live file itself, another stem, another extension, impossible dates and times, and
  // malformed stamps. "info-.log" has the right start and end, and fails on its empty stamp.
  const char* not_copies[] = {
      "info.log",
      "error-2024-02-29T23-05-01.250.log",
      "info-2024-02-29T23-05-01.250.txt",
      "info-2023-02-29T23-05-01.250.log",  // no such day
      "info-2024-13-01T23-05-01.250.log",
      "info-2024-02-29T24-05-01.250.log",
      "info-2024-02-29T23-05-01.25.log",
      "info-2024-02-29 23-05-01.250.log",
      "info-garbage.log",
      "info-.log",
  };
  for (const char* name : not_copies) {
    EXPECT_FALSE(StampFromBackupName(name, info).has_value()) << name;
  }
}

TEST(NamesTest, EmptyNameMeansTheProgramNamedFileInTheTemporaryFolder) {
  const char* saved = getenv("TMPDIR");
  // Copied at once, because the setenv calls below may invalidate the text getenv returned.
  // Afterwards saved serves just to tell whether the variable was set.
  const std::string restore = saved ? saved : "";
  const std::string program = program_invocation_short_name;

  setenv("TMPDIR", "/var/tmp/x", 1);
  EXPECT_EQ(DefaultFilename(), "/var/tmp/x/" + program + ".log");
  // The folder's own trailing slash must not be doubled.
  setenv("TMPDIR", "/var/tmp/y/", 1);
  EXPECT_EQ(DefaultFilename(), "/var/tmp/y/" + program + ".log");
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(DefaultFilename(), "/tmp/" + program + ".log");
  unsetenv("TMPDIR");
  EXPECT_EQ(DefaultFilename(), "/tmp/" + program + ".log");

  // If TMPDIR was not set at the start, the unsetenv above has already put that back.
  if (saved) setenv("TMPDIR", restore.c_str(), 1);
}

}  // namespace
}  // namespace rotate
