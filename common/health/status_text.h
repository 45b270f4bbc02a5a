// The one-line status that `systemctl status` shows (STATUS=), from a
// snapshot of the daemon state. Parts joined by " · ", states a link can stay in
// with the process still up said plainly:
//   gateway:     "STC linked · AMI logged in (3 reconnects) · database ok · 1,234 reports, 17
//   commands" bridgewatch: "console linked · AMI logged in · 12 bridges"
#pragma once

#include <cstdint>
#include <string>

#include "common/health/daemon_state.h"

namespace health {

std::string GatewayStatus(const Snapshot& s);
std::string BridgewatchStatus(const Snapshot& s);

// 1234567 -> "1,234,567".
std::string Thousands(uint64_t n);

}  // namespace health
