// One output line for each thing the simulator sees or does.
#pragma once

#include <string>

#include "tools/stcsim/splitter.h"

namespace stcsim {

// "recv heartbeat counter=1 bytes=7F8E...", "recv alarm-status digits=34
// status=connect code=4 bytes=...", "warn bad-frame bytes=... error=\"...\"".
std::string Describe(const Piece& piece);

// "idle", "dial", "queue", "connect", "unavailable" or "unknown".
std::string StatusName(uint8_t code);

}  // namespace stcsim
