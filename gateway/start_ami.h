// gateway's AMI session.
#pragma once

#include <vector>

#include "common/amisession/session.h"

namespace amiapp {

// Starts the session and returns once the first connection attempt has
// begun. `handleAMI` runs for every event on the client's event task; it
// carries gateway's STC connection with it.
void StartAMI(ConnectCallback callback, std::vector<EventHandler> handlers,
              DeliverableHandler handleAMI);

}  // namespace amiapp
