// bridgewatch's console peer, a local STC endpoint at a fixed address. The
// console link and the preflight check both dial it from here.
#pragma once

#include <cstdint>

namespace bridgewatch::console {

inline constexpr const char* kConsoleHost = "127.0.0.1";
inline constexpr uint16_t kConsolePort = 10601;

}  // namespace bridgewatch::console
