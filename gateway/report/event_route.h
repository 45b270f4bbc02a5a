// gateway's event route, as start-up plugs it into the AMI session: each
// event the PBX sends is offered, on the AMI event task, to the report
// worker, which writes the rows and sends the alarm status frames on a
// thread of its own (report_worker.h).
#pragma once

#include <functional>
#include <memory>

#include "common/health/daemon_state.h"
#include "gateway/store/extension_store.h"
#include "pkg/ami/client.h"
#include "pkg/ami/message.h"
#include "pkg/log/logger.h"
#include "pkg/net/link_slot.h"
#include "pkg/sdnotify/progress.h"

namespace gateway::report {

class LatestStates;
class StateResync;

// What a daemon may add to the route.
struct RouteParts {
  // Every alarm status frame is recorded there and sent through it, so that
  // a new STC link gets each unit's latest one (latest_states.h).
  LatestStates* latest = nullptr;
  // With resyncOnStart: the PBX to ask for its current state (state_resync.h).
  ami::Sender* resync_from = nullptr;
  // Set to the resync made for resync_from; start-up asks it to run after
  // each login.
  StateResync** resync = nullptr;
};

// The event task's handler. Every part it makes lives until the process
// ends; the store, the log, the state and the task outlive it too. The
// event task is busy (for the watchdog) only while it offers an event.
std::function<void(ami::Message& event)> StartEventRoute(store::ExtensionStore& store,
                                                         std::shared_ptr<netx::LinkSlot> links,
                                                         logging::EntryTemplate& log,
                                                         health::DaemonState& state,
                                                         sdnotify::Task& event_task,
                                                         RouteParts parts = {});

}  // namespace gateway::report
