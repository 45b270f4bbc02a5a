/*
 * Builds log lines and passes each to a writer in one call. Log checks the level first, so an
 * unwanted line costs neither a clock reading nor formatting, then stamps the message through
 * FormatLine. The factories choose the writer and the lowest level.
 */
#include "pkg/sql/log.h"

#include <ctime>

#include "pkg/log/stderr_writer.h"

namespace sqlx {
namespace {

constexpr std::string_view kTag = "[sqlx] ";

std::string_view LevelLabel(Level level) {
  switch (level) {
    case Level::Debug:
      return "[debug] ";
    case Level::Warn:
      return "[warn]  ";
    case Level::Error:
      return "[error] ";
    default:
      return "[info]  ";
  }
}

}  // namespace

void Logger::Log(Level level, std::string_view message) {
  if (!Enabled(level)) return;
  (void)out_->Write(FormatLine(level, std::chrono::system_clock::now(), message));
}

std::string FormatLine(Level level, std::chrono::system_clock::time_point when,
                       std::string_view message) {
  using namespace std::chrono;
  auto since_epoch = when.time_since_epoch();
  std::time_t secs = static_cast<std::time_t>(duration_cast<seconds>(since_epoch).count());
  auto micros = duration_cast<microseconds>(since_epoch).count() % 1'000'000;
  // Before 1970 the count is negative, and both the cast and % round towards zero: -1 microsecond
  // gives second 0 and micros -1, turned here into second -1 and micros 999999.
  if (micros < 0) {
    micros += 1'000'000;
    --secs;
  }
  std::tm local{};
  localtime_r(&secs, &local);
  return fmt::format("{}{}{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} {}\n", kTag, LevelLabel(level),
                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec, micros, message);
}

std::shared_ptr<Logger> StdoutLogger(Level lowest) {
  return std::make_shared<Logger>(logging::StdoutWriter(), lowest);
}

std::shared_ptr<Logger> NullLogger() {
  // The null writer makes Enabled false for every level, so Log returns before it would use out_.
  return std::make_shared<Logger>(nullptr, Level::Panic);
}

errors::Result<std::shared_ptr<Logger>> OpenFileLogger(const std::string& path, Level lowest) {
  auto file = logging::OpenAppendWriter(path);
  if (!file) return errors::Fail(file.error());
  return std::make_shared<Logger>(std::move(*file), lowest);
}

}  // namespace sqlx
