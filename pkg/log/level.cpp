/*
 * Turns levels into names and names back into levels. ParseLevel compares against LevelName, so a
 * name changed there changes what is accepted here too.
 */
#include <fmt/format.h>

#include <cctype>

#include "pkg/log/logger.h"
#include "pkg/log/quote.h"

namespace logging {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warn:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  return "unknown";
}

errors::Result<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  // The cast matters: std::tolower is undefined for negative char values other than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // LevelName gives "warning", so the short form needs its own test.
  if (lower == "warn") return Level::Warn;
  for (Level level : kAllLevels) {
    if (lower == LevelName(level)) return level;
  }
  return errors::Fail("not a valid log level: " + Quote(name));
}

}  // namespace logging
