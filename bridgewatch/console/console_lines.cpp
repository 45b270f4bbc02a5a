#include "bridgewatch/console/console_lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bridgewatch::console {

std::optional<std::string> ConsoleLines::Next() {
  size_t scanned = begin_;  // bytes before this hold no line feed
  while (!finished_) {
    const char* data = buffer_.data();
    if (const void* lf = std::memchr(data + scanned, '\n', end_ - scanned)) {
      size_t at = static_cast<size_t>(static_cast<const char*>(lf) - data);
      size_t length = at - begin_;
      if (length > 0 && data[at - 1] == '\r') --length;
      std::string line(data + begin_, length);
      begin_ = at + 1;
      return line;
    }
    scanned = end_;
    if (end_ - begin_ == kMaxLine) break;  // too long
    if (end_ == buffer_.size()) {          // make room at the back
      std::memmove(buffer_.data(), data + begin_, end_ - begin_);
      end_ -= begin_;
      scanned = end_;
      begin_ = 0;
    }
    ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      continue;
    }
    if (n == 0 && end_ > begin_) {  // the last line, without a line feed
      std::string line(buffer_.data() + begin_, end_ - begin_);
      begin_ = end_;
      finished_ = true;
      return line;
    }
    break;  // end of input or a read error
  }
  finished_ = true;
  return std::nullopt;
}

}  // namespace bridgewatch::console
