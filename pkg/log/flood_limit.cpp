/*
 * Counts entries per call site in windows that start at the site's own first entry and restart
 * when found to be over. Admit does the counting on the logging thread; the helper thread closes
 * windows whose site has gone quiet. Both go through EndIfOver under mu_, so whichever comes first
 * takes the summary and the other finds the count at zero. Summaries are passed to emit_ only
 * after mu_ is released.
 */
#include "pkg/log/flood_limit.h"

#include <fmt/format.h>

#include <optional>

#include "pkg/threads/name.h"

namespace logging {

FloodLimit::FloodLimit(FloodLimitSettings settings, Emit emit)
    : settings_(settings), emit_(std::move(emit)) {}

FloodLimit::~FloodLimit() = default;

std::string FloodLimit::SummaryText(size_t left_out) {
  return fmt::format("{} similar lines left out", left_out);
}

bool FloodLimit::Limited(Level level) const {
  // Lower values are more severe: with least_severe at Warn (3), Error (2) and Warn are limited
  // and Info (4) is not.
  return level > Level::Fatal && level <= settings_.least_severe;
}

// Call with mu_ held. The summary copies what it needs, because the window is reset here and may
// be refilled before the summary is written.
std::optional<FloodLimit::Summary> FloodLimit::EndIfOver(Window& window, Clock::time_point now) {
  if (now - window.start < settings_.window) return std::nullopt;
  std::optional<Summary> summary;
  if (window.left_out > 0) {
    summary = Summary{window.level, window.left_out, window.where, window.fields};
    --pending_;
  }
  window.start = now;
  window.written = 0;
  window.left_out = 0;
  return summary;
}

bool FloodLimit::Admit(Level level, const std::source_location& where, const Fields& fields) {
  if (!Limited(level)) return true;
  const Clock::time_point now = Clock::now();
  std::optional<Summary> summary;
  {
    std::lock_guard lock(mu_);
    Site site{where.file_name(), where.line(), where.column()};
    auto [it, fresh] = windows_.try_emplace(site);
    Window& window = it->second;
    if (fresh) window.start = now;
    summary = EndIfOver(window, now);
    if (window.written < settings_.lines_per_window) {
      ++window.written;
    } else {
      // True only for the first line left out in a window, so pending_ counts windows, not lines.
      // At a rate of 20, entry 21 gets here and entry 22 only raises left_out.
      if (window.left_out++ == 0) {
        ++pending_;
        window.level = level;
        window.where = where;
        window.fields = fields;
        StartHelper();
        ++changes_;
        cv_.notify_all();
      }
      return false;
    }
  }
  if (summary) Write(*summary);
  return true;
}

void FloodLimit::StartHelper() {
  if (helper_running_) return;
  // A helper that has ended has nothing left to do but be joined, which
  // the assignment does.
  helper_running_ = true;
  // The new thread blocks on mu_ until Admit releases it, by which time pending_ is already
  // raised.
  helper_ = std::jthread([this](std::stop_token stop) {
    threads::NameThisThread("log-flood");
    HelperLoop(stop);
  });
}

void FloodLimit::HelperLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested() && pending_ > 0) {
    auto due = Clock::time_point::max();
    for (const auto& [site, window] : windows_) {
      if (window.left_out > 0) due = std::min(due, window.start + settings_.window);
    }
    // Woken early when another site starts leaving lines out: its window
    // may end before `due`.
    const uint64_t seen = changes_;
    // `seen` was read under the same lock, so a change made once the wait lets go of mu_ is not
    // missed.
    cv_.wait_until(lock, stop, due, [&] { return changes_ != seen; });
    if (stop.stop_requested()) break;
    std::vector<Summary> due_now;
    const Clock::time_point now = Clock::now();
    for (auto& [site, window] : windows_) {
      if (window.left_out == 0) continue;
      if (auto summary = EndIfOver(window, now)) due_now.push_back(std::move(*summary));
    }
    lock.unlock();
    for (const Summary& summary : due_now) Write(summary);
    lock.lock();
  }
  // Cleared under the same lock as the last look at pending_, so a later Admit sees false and
  // starts a new helper.
  helper_running_ = false;
}

void FloodLimit::Write(const Summary& summary) {
  emit_(summary.level, SummaryText(summary.left_out), summary.where, summary.fields);
}

}  // namespace logging
