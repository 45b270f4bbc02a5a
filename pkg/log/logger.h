// The shared logger: leveled entries with fields, caller reporting, a text
// format on standard error and per-level hooks. ProcessLogger() returns the one
// entry template (field appname=quillon); Bare() is the logger behind it.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/errors/error.h"

namespace logging {

enum class Level : uint8_t { Panic = 0, Fatal, Error, Warn, Info, Debug, Trace };

inline constexpr Level kAllLevels[] = {Level::Panic, Level::Fatal, Level::Error, Level::Warn,
                                       Level::Info,  Level::Debug, Level::Trace};

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

// Parses a level name in any letter case ("warn" and "warning" both mean Warn).
errors::Result<Level> ParseLevel(std::string_view name);

using Fields = std::map<std::string, std::string>;

struct Caller {
  std::string function;  // qualified name, e.g. "gateway::commands::GatewayHandlers::StationAnn"
  std::string file;      // source file
  int line = 0;
};

struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string message;
  Fields fields;
  std::optional<Caller> caller;  // shown in the text when the logger reports callers
  // Error and worse: the caller even when the text does not show it, for
  // the journal's CODE_* fields (an error before logging is set up, such
  // as a missing configuration file, still names its source).
  std::optional<Caller> error_site;
};

// Where formatted lines go: standard error, a file, a test buffer.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual errors::Status Write(std::string_view line) = 0;
  // The logger's own line of `entry`; a writer that keeps more than text
  // (the journal) takes it from the entry.
  virtual errors::Status WriteEntry(const Entry& entry, std::string_view line) {
    (void)entry;
    return Write(line);
  }
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual errors::Result<std::string> Format(const Entry& entry) = 0;
};

class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  virtual errors::Status Fire(const Entry& entry) = 0;
};

// A format string together with the place of the logging call.
template <typename... Args>
struct FormatWithCaller {
  fmt::format_string<Args...> format;
  std::source_location where;

  template <typename S>
  requires std::convertible_to<const S&, std::string_view>
  consteval FormatWithCaller(const S& s, std::source_location loc = std::source_location::current())
      : format(s), where(loc) {}
};

template <typename... Args>
using FormatAt = FormatWithCaller<std::type_identity_t<Args>...>;

// The logging calls shared by the bare logger and the entry template.
template <typename Self>
class LogCalls {
 public:
#define LFSHOOK_LEVEL_CALLS(Name, Lvl)                                                             \
  void Name(std::string_view message,                                                              \
            std::source_location where = std::source_location::current()) {                        \
    self().Log(Level::Lvl, std::string(message), where);                                           \
  }                                                                                                \
  template <typename... Args>                                                                      \
  void Name##f(FormatAt<Args...> format, Args&&... args) {                                         \
    if (!self().Enabled(Level::Lvl)) return;                                                       \
    self().Log(Level::Lvl, fmt::format(format.format, std::forward<Args>(args)...), format.where); \
  }
  LFSHOOK_LEVEL_CALLS(Panic, Panic)
  LFSHOOK_LEVEL_CALLS(Fatal, Fatal)
  LFSHOOK_LEVEL_CALLS(Error, Error)
  LFSHOOK_LEVEL_CALLS(Warn, Warn)
  LFSHOOK_LEVEL_CALLS(Info, Info)
  LFSHOOK_LEVEL_CALLS(Debug, Debug)
  LFSHOOK_LEVEL_CALLS(Trace, Trace)
#undef LFSHOOK_LEVEL_CALLS

 private:
  Self& self() {
    return static_cast<Self&>(*this);
  }
};

class FloodLimit;
struct FloodLimitSettings;

class Logger : public LogCalls<Logger> {
 public:
  Logger();  // standard error, threshold Info, no caller, initial format
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one entry: hooks of its level first, then the logger's own line.
  // Panic ends the process with a failure status after writing; Fatal too.
  void Log(Level level, std::string message, std::source_location where, const Fields& fields = {});
  bool Enabled(Level level) const;

  void SetOutput(std::shared_ptr<Writer> out);
  void SetFormatter(std::shared_ptr<Formatter> formatter);
  void SetReportCaller(bool on);
  void AddHook(std::shared_ptr<Hook> hook);  // registered for each of hook->Levels()
  // Tests inject the clock.
  void SetClock(std::function<std::chrono::system_clock::time_point()> now);
  // Where the logger reports its own failures (a hook, the format, the
  // write); standard error unless a test captures them.
  void SetErrorOutput(std::shared_ptr<Writer> errors);
  // From here on no call site writes more Warn and Error entries than the
  // settings allow; see flood_limit.h. Off unless called.
  void LimitFloods(const FloodLimitSettings& settings);

 private:
  using HookTable = std::map<Level, std::vector<std::shared_ptr<Hook>>>;

  // Log past the flood limit.
  void Emit(Level level, std::string message, std::source_location where, const Fields& fields);
  Entry MakeEntry(Level level, std::string message, std::source_location where,
                  const Fields& fields);
  void FireHooks(const Entry& entry);
  void Write(const Entry& entry);
  void Report(const std::string& text);

  mutable std::mutex mu_;
  const Level threshold_ = Level::Info;  // never changed: Debug and Trace are never written
  bool report_caller_ = false;
  std::shared_ptr<Writer> out_;
  std::shared_ptr<Writer> errors_;
  std::shared_ptr<Formatter> formatter_;
  HookTable hooks_;
  std::function<std::chrono::system_clock::time_point()> now_;
  // Last: destroyed first, while what its summaries need still exists.
  std::shared_ptr<FloodLimit> flood_;
};

// Entries made here carry the template's fields.
class EntryTemplate : public LogCalls<EntryTemplate> {
 public:
  EntryTemplate(Logger& logger, Fields fields) : logger_(logger), fields_(std::move(fields)) {}

  void Log(Level level, std::string message, std::source_location where) {
    logger_.Log(level, std::move(message), where, fields_);
  }
  bool Enabled(Level level) const { return logger_.Enabled(level); }

  Logger& Bare() { return logger_; }
  const Fields& fields() const { return fields_; }

 private:
  Logger& logger_;
  Fields fields_;
};

// The process-wide template (appname=quillon); made once, on first call.
EntryTemplate& ProcessLogger();

// A second process-wide logger with the settings the constructor gives and
// no hooks. Reports about a hook go here, so they never wait on that hook.
Logger& StandardLogger();

// Turns a compiler signature ("void ns::Fn(int)") into "ns::Fn".
std::string QualifiedFunctionName(std::string_view signature);

}  // namespace logging
