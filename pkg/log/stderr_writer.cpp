/*
 * Sends log lines to a descriptor or to stdio's stdout. The descriptor path loops over write(2)
 * and turns errno into a status; an appended file uses the same loop and adds ownership of its
 * descriptor. The writers for the two standard streams are built on first call and shared by every
 * later caller.
 */
#include "pkg/log/stderr_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "pkg/log/journal_writer.h"

namespace logging {
namespace {

class OwnedFdWriter final : public FdWriter {
 public:
  // The base keeps its descriptor private and never closes it, so a second copy is held here for
  // the destructor.
  OwnedFdWriter(int fd, std::string name) : FdWriter(fd, std::move(name)), fd_(fd) {}
  ~OwnedFdWriter() override { ::close(fd_); }
  OwnedFdWriter(const OwnedFdWriter&) = delete;
  OwnedFdWriter& operator=(const OwnedFdWriter&) = delete;

 private:
  int fd_;
};

class StdioStdoutWriter final : public Writer {
 public:
  errors::Status Write(std::string_view line) override {
    // stdio's lock is recursive: fwrite and fflush take it again inside, and no other thread's
    // output lands between them.
    flockfile(stdout);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    funlockfile(stdout);
    return {};
  }
};

}  // namespace

errors::Status FdWriter::Write(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::Error::FromErrno("write", name_, errno));
    }
    // After a short write the rest goes next: of 10 bytes with 4 taken, 6 remain.
    line.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::shared_ptr<Writer> StderrWriter() {
  // Never destroyed: threads may still log while the process ends.
  static const auto* writer = [] {
    std::shared_ptr<Writer> fd = std::make_shared<FdWriter>(STDERR_FILENO, "/dev/stderr");
    if (IsJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"))) {
      fd = std::make_shared<JournalWriter>(program_invocation_short_name, std::move(fd));
    }
    return new std::shared_ptr<Writer>(std::move(fd));
  }();
  return *writer;
}

errors::Result<std::shared_ptr<Writer>> OpenAppendWriter(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return errors::Fail(errors::Error::FromErrno("open", path, errno));
  return std::shared_ptr<Writer>(std::make_shared<OwnedFdWriter>(fd, path));
}

std::shared_ptr<Writer> StdoutWriter() {
  static const auto* writer = new std::shared_ptr<Writer>(std::make_shared<StdioStdoutWriter>());
  return *writer;
}

}  // namespace logging
