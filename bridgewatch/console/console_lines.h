// Lines of a console input, as the bridgewatch link forwards them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace bridgewatch::console {

class ConsoleLines {
 public:
  // A line with its line feed may take this many bytes; a last line without
  // one, one byte less.
  static constexpr size_t kMaxLine = 65536;

  // Reads fd, which stays owned by the caller.
  explicit ConsoleLines(int fd) : fd_(fd), buffer_(kMaxLine) {}

  // The next line without its line end. A line ends at a line feed; one
  // carriage return right before it goes with it. The last line counts
  // without a line feed, and an empty line is a line. Nothing once the input
  // has ended, cannot be read, or holds a line too long; that is final.
  std::optional<std::string> Next();

 private:
  int fd_;
  std::vector<char> buffer_;
  size_t begin_ = 0, end_ = 0;  // unread bytes
  bool finished_ = false;
};

}  // namespace bridgewatch::console
