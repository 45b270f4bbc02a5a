/*
 * Checks how IsJournalStream parses its value and compares it with a real descriptor. A pipe
 * serves as the stream, since any descriptor fstat accepts has a device and an inode.
 */
#include "pkg/log/journal_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace logging {
namespace {

// JOURNAL_STREAM names a stream by device and inode; anything else, or
// another stream, is not the journal.
TEST(JournalStreamTest, MatchesOnlyTheNamedStream) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fds[1], &st), 0);
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  // Apart from the first, each value breaks one thing: the inode, the device, trailing text, the
  // colon, or a missing part.
  struct Case {
    std::string value;
    bool journal;
  } cases[] = {
      {dev + ":" + ino, true},
      {dev + ":" + std::to_string(st.st_ino + 1), false},
      {std::to_string(st.st_dev + 1) + ":" + ino, false},
      {dev + ":" + ino + "x", false},
      {dev + ino, false},
      {":" + ino, false},
      {dev + ":", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsJournalStream(fds[1], c.value.c_str()), c.journal) << c.value;
  EXPECT_FALSE(IsJournalStream(fds[1], nullptr));
  // The value is right here, but fstat fails on descriptor -1, which must read as "not the
  // journal".
  EXPECT_FALSE(IsJournalStream(-1, (dev + ":" + ino).c_str()));
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace logging
