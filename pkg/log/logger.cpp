/*
 * Takes an entry from the logging call to its output. Log drops it by level or by flood limit,
 * then Emit builds the Entry, fires the hooks, writes the line and, for Panic and Fatal, ends the
 * process. Flood summaries enter at Emit, so they are not limited themselves. mu_ guards the
 * settings and is not recursive: steps that call out to hooks, the clock or the flood limit first
 * copy what they need and release it, while Write keeps it throughout.
 */
#include "pkg/log/logger.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "pkg/log/flood_limit.h"
#include "pkg/log/stderr_writer.h"
#include "pkg/log/text_formatter.h"

namespace logging {

// A Panic entry ends the process with status 2, a Fatal one with status 1;
// buffered output is flushed first, static objects are left alone since
// other threads may still be using them.
namespace {
constexpr int kPanicStatus = 2;
constexpr int kFatalStatus = 1;

// _Exit runs no destructors or atexit handlers and need not flush stdio, hence the explicit
// flushes.
[[noreturn]] void EndProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
}  // namespace

Logger::Logger()
    : out_(StderrWriter()),
      errors_(StderrWriter()),
      formatter_(std::make_shared<TextFormatter>()),
      now_([] { return std::chrono::system_clock::now(); }) {}

Logger::~Logger() = default;

void Logger::LimitFloods(const FloodLimitSettings& settings) {
  // The callback holds a bare `this`, so the limiter and its helper thread must not outlive the
  // logger.
  auto limit = std::make_shared<FloodLimit>(
      settings, [this](Level level, std::string message, std::source_location where,
                       const Fields& fields) { Emit(level, std::move(message), where, fields); });
  std::lock_guard lock(mu_);
  flood_ = std::move(limit);
}

bool Logger::Enabled(Level level) const {
  // Lower values are more severe: a threshold of Info (4) lets 0 to 4 through. No lock is needed,
  // as threshold_ is const.
  return level <= threshold_;
}

void Logger::SetOutput(std::shared_ptr<Writer> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

void Logger::SetErrorOutput(std::shared_ptr<Writer> errors) {
  std::lock_guard lock(mu_);
  errors_ = std::move(errors);
}

void Logger::SetFormatter(std::shared_ptr<Formatter> formatter) {
  std::lock_guard lock(mu_);
  formatter_ = std::move(formatter);
}

void Logger::SetReportCaller(bool on) {
  std::lock_guard lock(mu_);
  report_caller_ = on;
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(mu_);
  // One hook object is shared by all its levels, and hooks of a level fire in the order they were
  // added. Adding a hook twice makes it fire twice.
  for (Level level : hook->Levels()) hooks_[level].push_back(hook);
}

void Logger::SetClock(std::function<std::chrono::system_clock::time_point()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

void Logger::Log(Level level, std::string message, std::source_location where,
                 const Fields& fields) {
  if (!Enabled(level)) return;
  std::shared_ptr<FloodLimit> limit;
  {
    std::lock_guard lock(mu_);
    limit = flood_;
  }
  // Must run without mu_: Admit may write the last window's summary through Emit, which locks mu_
  // again. The copied pointer keeps the limiter alive meanwhile.
  if (limit && !limit->Admit(level, where, fields)) return;
  Emit(level, std::move(message), where, fields);
}

void Logger::Emit(Level level, std::string message, std::source_location where,
                  const Fields& fields) {
  const Entry entry = MakeEntry(level, std::move(message), where, fields);
  FireHooks(entry);
  Write(entry);
  // Comes last, since EndProcess does not return and the hooks and the line must be done by then.
  if (level == Level::Panic) EndProcess(kPanicStatus);
  if (level == Level::Fatal) EndProcess(kFatalStatus);
}

Entry Logger::MakeEntry(Level level, std::string message, std::source_location where,
                        const Fields& fields) {
  bool report_caller = false;
  std::function<std::chrono::system_clock::time_point()> now;
  {
    std::lock_guard lock(mu_);
    report_caller = report_caller_;
    now = now_;
  }
  Entry entry;
  entry.time = now();
  entry.level = level;
  entry.message = std::move(message);
  entry.fields = fields;
  // Covers Panic, Fatal and Error. The caller goes into just one of the two fields, so a formatter
  // that shows only `caller` leaves it out when reporting is off.
  if (report_caller || level <= Level::Error) {
    Caller caller{QualifiedFunctionName(where.function_name()), where.file_name(),
                  static_cast<int>(where.line())};
    if (report_caller) {
      entry.caller = std::move(caller);
    } else {
      entry.error_site = std::move(caller);
    }
  }
  return entry;
}

void Logger::FireHooks(const Entry& entry) {
  std::vector<std::shared_ptr<Hook>> hooks;
  {
    std::lock_guard lock(mu_);
    if (auto it = hooks_.find(entry.level); it != hooks_.end()) hooks = it->second;
  }
  // Hooks run unlocked: one may log through another logger, or take long.
  for (const auto& hook : hooks) {
    if (auto fired = hook->Fire(entry); !fired) {
      Report(fmt::format("Failed to fire hook: {}\n", fired.error().message()));
      // A failing hook keeps the later ones from firing, but Emit still writes the line.
      return;
    }
  }
}

void Logger::Write(const Entry& entry) {
  // Held through formatting and output, so lines from several threads come out one at a time. A
  // formatter or writer must therefore not log through this same logger. Failures go straight to
  // errors_, because Report would lock mu_ again.
  std::lock_guard lock(mu_);
  auto line = formatter_->Format(entry);
  if (!line) {
    (void)errors_->Write(fmt::format("Failed to obtain reader, {}\n", line.error().message()));
    return;
  }
  if (auto written = out_->WriteEntry(entry, *line); !written) {
    (void)errors_->Write(fmt::format("Failed to write to log, {}\n", written.error().message()));
  }
}

// Writes past Log and the hooks, so reporting a failed hook cannot fire that hook again.
void Logger::Report(const std::string& text) {
  std::shared_ptr<Writer> errors;
  {
    std::lock_guard lock(mu_);
    errors = errors_;
  }
  (void)errors->Write(text);
}

EntryTemplate& ProcessLogger() {
  // Made once and never destroyed: threads may still log while the process ends.
  static EntryTemplate* const shared = [] {
    auto* logger = new Logger();
    return new EntryTemplate(*logger, Fields{{"appname", "quillon"}});
  }();
  return *shared;
}

Logger& StandardLogger() {
  // A separate object with its own mutex and hook table, also never destroyed.
  static Logger* const standard = new Logger();
  return *standard;
}

}  // namespace logging
