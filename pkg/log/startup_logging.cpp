/*
 * Sets up a logger in two parts: a formatter for its own output, and a hook that copies Info and
 * Error entries to rotating files. The overload taking two paths fills a LoggingSetup, hands it to
 * the other overload together with the shared logger, and then adds the flood limit. The setup
 * arrives by value, so its formats and its callback can be moved out.
 */
#include "pkg/log/startup_logging.h"

#include <memory>

#include "pkg/log/flood_limit.h"
#include "pkg/log/lfshook.h"

namespace logging {

TextFormatterOptions ConsoleFormatOptions() {
  TextFormatterOptions options;
  options.full_timestamp = true;
  options.time_layout = TimeLayout::kDateTime;
  return options;
}

TextFormatterOptions FileFormatOptions() {
  TextFormatterOptions options;
  options.disable_colors = true;
  options.force_quote = true;
  options.time_layout = TimeLayout::kDateTime;
  return options;
}

void ConfigureLogging(Logger& logger, LoggingSetup setup) {
  logger.SetReportCaller(true);
  logger.SetFormatter(std::make_shared<TextFormatter>(std::move(setup.console)));
  // The threshold is Info, below Debug, so the file hook is always installed.
  auto writer_for = [&](const std::string& path) {
    // Copied, not moved: the lambda runs once per path, and both writers need the same rotation
    // settings.
    rotate::Settings settings = setup.rotation;
    settings.filename = path;
    return std::make_shared<rotate::RotatingWriter>(std::move(settings));
  };
  LoggerMap files{{Level::Info, writer_for(setup.info_path)},
                  {Level::Error, writer_for(setup.error_path)}};
  auto hook = NewHook(std::move(files), std::make_shared<TextFormatter>(std::move(setup.file)));
  // Without a hook the logger still has its new format and caller reporting, but nothing goes to
  // the files.
  if (!hook) return;
  if (setup.on_write_failed) (*hook)->SetWriteFailed(std::move(setup.on_write_failed));
  logger.AddHook(*hook);
}

void ConfigureLogging(const std::string& info_path, const std::string& error_path,
                      std::function<void()> on_write_failed) {
  LoggingSetup setup;
  setup.info_path = info_path;
  setup.error_path = error_path;
  setup.on_write_failed = std::move(on_write_failed);
  ConfigureLogging(ProcessLogger().Bare(), std::move(setup));
  // A peer sending garbage must not crowd everything else out of the log.
  ProcessLogger().Bare().LimitFloods({});
}

}  // namespace logging
