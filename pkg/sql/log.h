// The database layer's own log. Each line is
//   [sqlx] [info]  2024/05/01 12:00:00.123456 message
// (severity padded to one width, local date and time to the microsecond)
// and goes out in one write, so lines of concurrent statements never mix,
// also with other writers appending to the same file.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/error.h"

namespace sqlx {

enum class Severity { Debug = 0, Info, Warn, Error };

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(Severity severity, std::string_view message) = 0;
  virtual bool Enabled(Severity severity) const = 0;

  template <typename... Args>
  void Logf(Severity severity, fmt::format_string<Args...> format, Args&&... args) {
    if (Enabled(severity)) Log(severity, fmt::format(format, std::forward<Args>(args)...));
  }
};

// The logger a layer's parts share; replaceable while they run.
class SharedLogger {
 public:
  explicit SharedLogger(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

  void Set(std::shared_ptr<Logger> logger) {
    std::lock_guard lock(mu_);
    logger_ = std::move(logger);
  }
  std::shared_ptr<Logger> Get() const {
    std::lock_guard lock(mu_);
    return logger_;
  }
  template <typename... Args>
  void Logf(Severity severity, fmt::format_string<Args...> format, Args&&... args) const {
    if (auto logger = Get()) logger->Logf(severity, format, std::forward<Args>(args)...);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Logger> logger_;
};

// The layer's default: standard output, from Info upward.
std::shared_ptr<Logger> StdoutLogger(Severity lowest = Severity::Info);

// Writes nothing.
std::shared_ptr<Logger> NullLogger();

// Appends to `path`, which stays open for the logger's life.
errors::Result<std::shared_ptr<Logger>> OpenFileLogger(const std::string& path,
                                                       Severity lowest = Severity::Debug);

// One formatted line, with its line break.
std::string FormatLine(Severity severity, std::chrono::system_clock::time_point when,
                       std::string_view message);

}  // namespace sqlx
