// gateway's one STC: a fixed address, never looked up as a name. The link
// and the preflight check both dial it from here.
#pragma once

#include <cstdint>

namespace gateway::stclink {

inline constexpr const char* kStcHost = "192.168.17.14";
inline constexpr uint16_t kStcPort = 6090;

}  // namespace gateway::stclink
