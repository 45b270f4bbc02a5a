// gateway's AMI session.
#pragma once

#include <vector>

#include "common/amisession/client_slot.h"
#include "common/amisession/session.h"

namespace amiapp {

// Starts the session and returns once the first connection attempt has
// begun; the client goes into `slot`. `handleAMI` runs for every event on
// the client's event task.
void StartAMI(const configs::Config& config, lfshook::EntryTemplate& log, ClientSlot& slot,
              ConnectCallback callback, std::vector<EventHandler> handlers,
              DeliverableHandler handleAMI);

}  // namespace amiapp
