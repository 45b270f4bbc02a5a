// What the metrics name a daemon by, without the metrics library itself.
#pragma once

#include <string>

namespace metrics {

enum class Daemon { kGateway, kBridgewatch };

struct BuildInfo {
  std::string version;     // the project's version
  std::string commit;      // seven hex digits, "-dirty" after them for a changed
                           // tree; "" outside a checkout
  std::string toolchain;   // e.g. "g++ 12.2.0"
  std::string build_date;  // "YYYY-MM-DD HH:MM:SS" (UTC), or ""
  std::string features;    // e.g. "metrics,systemd-notify,journal"
};

}  // namespace metrics
