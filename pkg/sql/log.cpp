#include "pkg/sql/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace sqlx {

namespace {

constexpr std::string_view kTag = "[sqlx] ";

std::string_view SeverityLabel(Severity severity) {
  switch (severity) {
    case Severity::Debug:
      return "[debug] ";
    case Severity::Info:
      return "[info]  ";
    case Severity::Warn:
      return "[warn]  ";
    case Severity::Error:
      return "[error] ";
  }
  return "[info]  ";
}

// Writes whole lines to a descriptor it owns.
class FdLogger : public Logger {
 public:
  FdLogger(int fd, Severity lowest) : fd_(fd), lowest_(lowest) {}
  ~FdLogger() override { close(fd_); }
  FdLogger(const FdLogger&) = delete;
  FdLogger& operator=(const FdLogger&) = delete;

  bool Enabled(Severity severity) const override { return severity >= lowest_; }

  void Log(Severity severity, std::string_view message) override {
    if (!Enabled(severity)) return;
    std::string line = FormatLine(severity, std::chrono::system_clock::now(), message);
    // One write per line: O_APPEND keeps concurrent lines whole. A short
    // write (full disk) is finished so the line is not cut.
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  Severity lowest_;
};

// Standard output is shared with stdio users (link diagnostics): write
// through stdio under its lock, so lines keep their order and stay whole.
class StdoutLineLogger : public Logger {
 public:
  explicit StdoutLineLogger(Severity lowest) : lowest_(lowest) {}

  bool Enabled(Severity severity) const override { return severity >= lowest_; }

  void Log(Severity severity, std::string_view message) override {
    if (!Enabled(severity)) return;
    std::string line = FormatLine(severity, std::chrono::system_clock::now(), message);
    flockfile(stdout);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    funlockfile(stdout);
  }

 private:
  Severity lowest_;
};

class Discard : public Logger {
 public:
  bool Enabled(Severity) const override { return false; }
  void Log(Severity, std::string_view) override {}
};

}  // namespace

std::string FormatLine(Severity severity, std::chrono::system_clock::time_point when,
                       std::string_view message) {
  using namespace std::chrono;
  auto since_epoch = when.time_since_epoch();
  std::time_t secs = static_cast<std::time_t>(duration_cast<seconds>(since_epoch).count());
  auto micros = duration_cast<microseconds>(since_epoch).count() % 1'000'000;
  if (micros < 0) {
    micros += 1'000'000;
    --secs;
  }
  std::tm local{};
  localtime_r(&secs, &local);
  return fmt::format("{}{}{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} {}\n", kTag,
                     SeverityLabel(severity), local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec, micros, message);
}

std::shared_ptr<Logger> StdoutLogger(Severity lowest) {
  return std::make_shared<StdoutLineLogger>(lowest);
}

std::shared_ptr<Logger> NullLogger() {
  return std::make_shared<Discard>();
}

errors::Result<std::shared_ptr<Logger>> OpenFileLogger(const std::string& path, Severity lowest) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return errors::Fail(errors::Error::FromErrno("open", path, errno));
  return std::make_shared<FdLogger>(fd, lowest);
}

}  // namespace sqlx
