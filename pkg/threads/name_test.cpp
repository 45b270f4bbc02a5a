/*
 * Checks thread naming against the name the kernel itself reports, for names below, at and one
 * byte over the limit.
 */
#include "pkg/threads/name.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace threads {
namespace {

// What the kernel shows for the calling thread.
std::string CommOfThisThread() {
  // Goes by thread id, as /proc/self/comm would show the main thread's name.
  std::ifstream in("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(ThreadNameTest, NamesOnlyTheCallingThreadAndCutsAtFifteenBytes) {
  const struct {
    const char* given;
    const char* shown;
  } cases[] = {
      {"stc-reader", "stc-reader"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"sixteen-bytes-xx", "sixteen-bytes-x"},
  };
  const std::string before = CommOfThisThread();
  for (const auto& c : cases) {
    std::string kernel;
    // The join comes before kernel is read, so the two threads never touch it at once.
    std::thread([&] {
      NameThisThread(c.given);
      kernel = CommOfThisThread();
    }).join();
    EXPECT_EQ(kernel, c.shown);
  }
  EXPECT_EQ(CommOfThisThread(), before);
}

}  // namespace
}  // namespace threads
