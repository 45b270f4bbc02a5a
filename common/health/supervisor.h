// The task that keeps the service manager informed: the status line
// whenever it changes, and the watchdog keep-alive while every task that
// must never stop makes progress. Started only when a service manager
// listens (NOTIFY_SOCKET); otherwise there is no thread at all.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/health/daemon_state.h"
#include "pkg/sdnotify/notifier.h"
#include "pkg/sdnotify/progress.h"

namespace health {

using StatusLine = std::function<std::string(const Snapshot&)>;

// How long a must-never-stop task may stay inside one call before the
// watchdog stops being fed: half the watchdog interval, so a restart
// follows a wedge within one and a half intervals. Without a watchdog, a
// minute (the limit then only shows in the status line).
std::chrono::milliseconds BusyLimit(const sdnotify::Notifier& notifier);

// Every object lives until the process ends. Returns false (and starts
// nothing) when the notifier is not enabled.
bool StartSupervisor(const sdnotify::Notifier& notifier, const DaemonState& state, StatusLine line,
                     const sdnotify::ProgressMonitor& monitor);

// One turn of the task, for tests: sends the status line when it differs
// from `last` (which it updates), then the keep-alive if all progress.
// A stuck task is named in the status line.
void SuperviseOnce(const sdnotify::Notifier& notifier, const DaemonState& state,
                   const StatusLine& line, const sdnotify::ProgressMonitor& monitor,
                   std::string& last);

}  // namespace health
