// What start-up does to the shared logger: caller reporting, the console
// format on standard error and the file hook for the Info and Error files.
#pragma once

#include <string>

#include "pkg/log/logger.h"
#include "pkg/log/text_formatter.h"
#include "pkg/rotate/rotating_writer.h"

namespace logging {

// The console format: full time stamps as "2006-01-02 15:04:05", colours on
// a terminal, values quoted where needed.
TextFormatterOptions ConsoleFormatOptions();
// The file format: no colours, every value quoted, the same time layout.
TextFormatterOptions FileFormatOptions();

struct LoggingSetup {
  std::string info_path;   // Info entries
  std::string error_path;  // Error entries
  TextFormatterOptions console = ConsoleFormatOptions();
  TextFormatterOptions file = FileFormatOptions();
  rotate::Settings rotation;              // the file names come from the paths above
  std::function<void()> on_write_failed;  // a line a file did not take; may be empty
};

// Configures logger: caller reporting on, the console format, and a hook
// with one rotating writer per path, registered for every level it names.
void ConfigureLogging(Logger& logger, LoggingSetup setup);

// The same for the shared logger behind ProcessLogger(), which also gets
// the flood limit of flood_limit.h with its default settings.
void ConfigureLogging(const std::string& info_path, const std::string& error_path,
                      std::function<void()> on_write_failed = {});

}  // namespace logging
