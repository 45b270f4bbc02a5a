// Keeps one logging call site from flooding the log.
//
// Each call site (file, line and column of the logging call, so one message
// template) may write `lines_per_window` entries per window at the levels
// limited (Error and Warn by default). Beyond that its entries are left out
// and counted, and when the window ends one entry at the same level, with
// the same fields and caller, says "N similar lines left out". A site below
// the rate is never touched, so normal logging stays as it is, byte for
// byte. The summary is written by a helper thread that runs only while some
// site has lines left out, so it appears on time even when the flood stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <source_location>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "pkg/log/logger.h"

namespace logging {

struct FloodLimitSettings {
  size_t lines_per_window = 20;
  std::chrono::milliseconds window{1000};
  // This level and the more severe ones are limited, Fatal and Panic never.
  Level least_severe = Level::Warn;
};

class FloodLimit {
 public:
  // Writes one entry past the limit; the limiter's summaries go through it.
  using Emit = std::function<void(Level, std::string message, std::source_location where,
                                  const Fields& fields)>;

  FloodLimit(FloodLimitSettings settings, Emit emit);
  // Writes no pending summary; stops and joins the helper thread.
  ~FloodLimit();

  FloodLimit(const FloodLimit&) = delete;
  FloodLimit& operator=(const FloodLimit&) = delete;

  // Whether this entry may be written. A new window of a site whose last one
  // left lines out first writes that window's summary, on this thread, so
  // it comes before the entry admitted.
  bool Admit(Level level, const std::source_location& where, const Fields& fields);

  // "N similar lines left out".
  static std::string SummaryText(size_t left_out);

 private:
  using Clock = std::chrono::steady_clock;
  // The file name text (not its address: one file may be named by several
  // copies of the literal), line and column.
  using Site = std::tuple<std::string_view, unsigned, unsigned>;
  struct Window {
    Clock::time_point start;
    size_t written = 0;
    size_t left_out = 0;
    Level level = Level::Warn;
    std::source_location where;
    Fields fields;
  };
  struct Summary {
    Level level;
    size_t left_out;
    std::source_location where;
    Fields fields;
  };

  bool Limited(Level level) const;
  // Ends the window if it is over; its summary, if it left lines out.
  std::optional<Summary> EndIfOver(Window& window, Clock::time_point now);
  void StartHelper();
  void HelperLoop(std::stop_token stop);
  void Write(const Summary& summary);

  const FloodLimitSettings settings_;
  const Emit emit_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<Site, Window> windows_;
  size_t pending_ = 0;    // windows with lines left out
  uint64_t changes_ = 0;  // raised when a window starts leaving lines out
  bool helper_running_ = false;
  // Last: stopped and joined before the members it uses go.
  std::jthread helper_;
};

}  // namespace logging
