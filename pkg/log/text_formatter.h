// The text format: key=value lines, or one coloured line on a terminal.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "pkg/log/logger.h"

namespace logging {

enum class TimeLayout {
  kRfc3339,   // 2006-01-02T15:04:05+07:00, "Z" for a zero offset
  kDateTime,  // 2006-01-02 15:04:05, local, no zone
};

struct TextFormatterOptions {
  bool force_colors = false;    // colour even when the output is no terminal
  bool disable_colors = false;  // never colour
  bool force_quote = false;     // quote every value
  // On a terminal: the entry's time instead of the seconds since start.
  bool full_timestamp = false;
  TimeLayout time_layout = TimeLayout::kRfc3339;
  // Whether the logger's output (standard error) is a terminal; asked once,
  // when the first line is formatted.
  std::function<bool()> is_terminal;
  // The origin of the seconds-since-start count; the process start if unset.
  std::chrono::system_clock::time_point start{};
};

class TextFormatter : public Formatter {
 public:
  TextFormatter() : TextFormatter(TextFormatterOptions{}) {}
  explicit TextFormatter(TextFormatterOptions options);

  errors::Result<std::string> Format(const Entry& entry) override;

  // A formatter shared with another logger may be switched while in use.
  void SetDisableColors(bool off) { disable_colors_.store(off); }
  bool colors_disabled() const { return disable_colors_.load(); }

 private:
  bool Colored();
  void AppendColored(std::string& out, const Entry& entry, const Fields& fields) const;
  void AppendKeyValues(std::string& out, const Entry& entry, const Fields& fields) const;
  void AppendValue(std::string& out, std::string_view value) const;

  TextFormatterOptions options_;
  std::atomic<bool> disable_colors_;
  std::once_flag terminal_once_;
  bool is_terminal_ = false;
};

// Formats t as local time in the given layout.
std::string FormatTime(std::chrono::system_clock::time_point t, TimeLayout layout);

// When this process started (taken while the program loads).
std::chrono::system_clock::time_point ProcessStart();

}  // namespace logging
