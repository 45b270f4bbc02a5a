#include "bridgewatch/console/console_lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace bridgewatch::console {
namespace {

using namespace std::string_literals;

// All the lines ConsoleLines takes from input, written to a pipe by a thread.
std::vector<std::string> LinesOf(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&, fd = fds[1]] {
    for (size_t at = 0; at < input.size();) {
      ssize_t n = ::write(fd, input.data() + at, input.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  std::vector<std::string> lines;
  ConsoleLines reader(fds[0]);
  while (auto line = reader.Next()) lines.push_back(*line);
  EXPECT_FALSE(reader.Next()) << "the end is final";
  writer.join();
  ::close(fds[0]);
  return lines;
}

TEST(ConsoleLinesTest, LineRules) {
  const std::string max(ConsoleLines::kMaxLine - 1, 'x');  // with its LF: the limit
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing", "", {}},
      {"one line", "hello\n", {"hello"}},
      {"CR LF", "a\r\nb\r\n", {"a", "b"}},
      {"only one CR goes", "a\r\r\n", {"a\r"}},
      {"CR inside a line", "x\ry\n", {"x\ry"}},
      {"empty lines", "\n\n", {"", ""}},
      {"last line without LF", "a\nlast", {"a", "last"}},
      {"lone CR at the end stays", "a\r", {"a\r"}},
      {"NUL bytes", "a\0b\n"s, {"a\0b"s}},
      {"longest line", max + "\n" + "next\n", {max, "next"}},
      {"line one too long ends it", "ok\n" + max + "x\nmore\n", {"ok"}},
      {"longest last line", "ok\n" + max, {"ok", max}},
      {"last line one too long", "ok\n" + max + "x", {"ok"}},
  };
  for (const auto& c : cases) {
    auto got = LinesOf(c.input);
    // Compared as a whole, but reported by sizes: some lines are 64 KiB long.
    EXPECT_TRUE(got == c.want) << c.name << ": got " << got.size() << " lines"
                               << (got.empty() ? ""
                                               : ", the last of " +
                                                     std::to_string(got.back().size()) + " bytes");
  }
}

// Far more input than the buffer holds, so lines straddle its refills.
TEST(ConsoleLinesTest, ManyLinesAcrossRefills) {
  std::string input;
  std::vector<std::string> want;
  for (int i = 0; i < 20000; ++i) {
    want.push_back("line " + std::to_string(i) + std::string(i % 97, '.'));
    input += want.back() + (i % 3 ? "\n" : "\r\n");
  }
  EXPECT_EQ(LinesOf(input), want);
}

TEST(ConsoleLinesTest, UnreadableInputEndsSilently) {
  int fd = ::open("/", O_RDONLY | O_DIRECTORY);  // read() fails with EISDIR
  ASSERT_GE(fd, 0);
  ConsoleLines reader(fd);
  EXPECT_FALSE(reader.Next());
  ::close(fd);
}

}  // namespace
}  // namespace bridgewatch::console
