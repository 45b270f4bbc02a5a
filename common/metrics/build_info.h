// What the metrics name a daemon by, without the metrics library itself.
#pragma once

#include <string>

namespace metrics {

enum class Daemon { kGateway, kBridgewatch };

struct BuildInfo {
  std::string version;    // the project's version
  std::string commit;     // seven hex digits, or "" outside a checkout
  std::string toolchain;  // e.g. "g++ 12.2.0"
};

}  // namespace metrics
