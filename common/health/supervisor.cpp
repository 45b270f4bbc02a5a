#include "common/health/supervisor.h"

#include <algorithm>
#include <thread>

#include "pkg/threads/name.h"

namespace health {
namespace {

using std::chrono::milliseconds;

// The status line is checked this often; the keep-alive goes at least at
// twice the rate the watchdog asks for.
milliseconds Period(const sdnotify::Notifier& notifier) {
  milliseconds period(1000);
  if (auto wd = notifier.watchdog_interval()) {
    // A 200 ms interval gives 50 ms; a 10 s one gives 2500 ms, cut to 1000.
    period = std::min(period, std::chrono::duration_cast<milliseconds>(*wd) / 4);
  }
  return std::max(period, milliseconds(10));
}

}  // namespace

milliseconds BusyLimit(const sdnotify::Notifier& notifier) {
  if (auto wd = notifier.watchdog_interval()) {
    return std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(*wd) / 2);
  }
  return milliseconds(60000);
}

void SuperviseOnce(const sdnotify::Notifier& notifier, const DaemonState& state,
                   const StatusLine& line, const sdnotify::ProgressMonitor& monitor,
                   std::string& last) {
  std::string stuck = monitor.Stuck();
  std::string text = line(state.Read());
  if (!stuck.empty()) text += " · stuck: " + stuck;
  // A line the manager had no room for is sent again next time: it may be
  // the last change for a long while.
  if (text != last && notifier.Status(text)) last = std::move(text);
  if (stuck.empty()) notifier.Watchdog();
}

bool StartSupervisor(const sdnotify::Notifier& notifier, const DaemonState& state, StatusLine line,
                     const sdnotify::ProgressMonitor& monitor) {
  if (!notifier.enabled()) return false;
  milliseconds period = Period(notifier);
  std::thread([&notifier, &state, line = std::move(line), &monitor, period] {
    threads::NameThisThread("supervisor");
    std::string last;
    for (;;) {
      SuperviseOnce(notifier, state, line, monitor, last);
      std::this_thread::sleep_for(period);
    }
  }).detach();
  return true;
}

}  // namespace health
