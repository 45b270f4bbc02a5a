#include "pkg/net/line_out.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace netx {

void LineOut::Line(std::string_view label, std::string_view text) {
  std::string line;
  line.reserve(label.size() + text.size() + 2);
  line.append(label).append(" ").append(text).append("\n");
  Write(line);
}

void LineOut::Write(std::string_view text) {
  std::lock_guard lock(mu_);
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken standard output
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {

// Never destroyed: detached threads may print while the process ends.
std::shared_ptr<LineOut>& Leak(int fd) {
  auto* out = new std::shared_ptr<LineOut>(std::make_shared<LineOut>(fd));
  return *out;
}

}  // namespace

std::shared_ptr<LineOut> Stdout() {
  static std::shared_ptr<LineOut>& out = Leak(STDOUT_FILENO);
  return out;
}

std::shared_ptr<LineOut> Stderr() {
  static std::shared_ptr<LineOut>& out = Leak(STDERR_FILENO);
  return out;
}

}  // namespace netx
