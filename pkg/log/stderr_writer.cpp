#include "pkg/log/stderr_writer.h"

#include <unistd.h>

#include <cerrno>

namespace lfshook {

errors::Status FdWriter::Write(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::Error::FromErrno("write", name_, errno));
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::shared_ptr<Writer> StderrWriter() {
  // Never destroyed: threads may still log while the process ends.
  static const auto* writer =
      new std::shared_ptr<Writer>(std::make_shared<FdWriter>(STDERR_FILENO, "/dev/stderr"));
  return *writer;
}

}  // namespace lfshook
