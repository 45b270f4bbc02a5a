// What operators see of a running daemon, made once by start-up: the
// daemon's state (handed to the parts that bump it), the service manager's
// notifications and watchdog, and the opt-in metrics listener.
//
// Without NOTIFY_SOCKET nothing is sent and no task is started; without
// metricsListen there is no listener and no thread.
#pragma once

#include <memory>

#include "common/config/config.h"
#include "common/health/daemon_state.h"
#include "common/health/supervisor.h"
#include "common/metrics/build_info.h"
#include "pkg/log/logger.h"
#include "pkg/sdnotify/notifier.h"
#include "pkg/sdnotify/progress.h"

namespace metrics {
class Server;
}  // namespace metrics

namespace operations {

class Operations {
 public:
  // Never destroyed: detached threads bump the daemon state until the process
  // ends. Reads NOTIFY_SOCKET and WATCHDOG_USEC.
  static Operations& Create(metrics::Daemon daemon);

  // The metrics listener, when metricsListen is set. A value the listener
  // cannot use is logged at Error and the daemon runs on without metrics.
  void StartMetrics(const configs::Config& config, logging::EntryTemplate& log);

  health::DaemonState& state() { return state_; }
  // The tasks that must never stop: the AMI event task (busy while inside
  // a handler) and the main thread's signal wait (beats while it waits).
  sdnotify::Task& ami_events() { return *ami_events_; }
  sdnotify::Task& signal_wait() { return *signal_wait_; }
  // How often the signal wait must beat; zero when no watchdog watches.
  std::chrono::milliseconds beat_period() const;

  // Once the daemon awaits signals: READY=1, then the task that keeps
  // STATUS= current and feeds the watchdog.
  void Ready();

 private:
  Operations(metrics::Daemon daemon, sdnotify::Notifier notifier);

  const metrics::Daemon daemon_;
  const sdnotify::Notifier notifier_;
  health::DaemonState state_;
  sdnotify::ProgressMonitor monitor_;
  sdnotify::Task* ami_events_;
  sdnotify::Task* signal_wait_;
  std::shared_ptr<metrics::Server> metrics_;
};

// The build information as the metrics show it.
metrics::BuildInfo CurrentBuild();

}  // namespace operations
