// The database layer's own log: a small adapter over a writer of the logging
// library. Each line is
//   [sqlx] [info]  2024/05/01 12:00:00.123456 message
// (level padded to one width, local date and time to the microsecond) and
// goes to the writer whole, in one write, so lines of concurrent statements
// never mix, also with other writers appending to the same file.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/error.h"
#include "pkg/log/logger.h"

namespace sqlx {

// The layer uses Debug, Info, Warn and Error.
using logging::Level;

class Logger {
 public:
  // Lines at `lowest` and above it in severity go to `out`; without a
  // writer nothing is written.
  Logger(std::shared_ptr<logging::Writer> out, Level lowest)
      : out_(std::move(out)), lowest_(lowest) {}

  bool Enabled(Level level) const { return out_ != nullptr && level <= lowest_; }
  // A failed write is dropped: the layer's log never stops a statement.
  void Log(Level level, std::string_view message);

  template <typename... Args>
  void Logf(Level level, fmt::format_string<Args...> format, Args&&... args) {
    if (Enabled(level)) Log(level, fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  std::shared_ptr<logging::Writer> out_;
  Level lowest_;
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
  void Logf(Level level, fmt::format_string<Args...> format, Args&&... args) const {
    if (auto logger = Get()) logger->Logf(level, format, std::forward<Args>(args)...);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Logger> logger_;
};

// The layer's default: standard output, from Info upward.
std::shared_ptr<Logger> StdoutLogger(Level lowest = Level::Info);

// Writes nothing.
std::shared_ptr<Logger> NullLogger();

// Appends to `path`, which stays open for the logger's life.
errors::Result<std::shared_ptr<Logger>> OpenFileLogger(const std::string& path,
                                                       Level lowest = Level::Debug);

// One formatted line, with its line break.
std::string FormatLine(Level level, std::chrono::system_clock::time_point when,
                       std::string_view message);

}  // namespace sqlx
