#include "internal/app/bridgewatch/start_app.h"

#include "pkg/lfshook/logger.h"

namespace bridgewatch {

void StartApp() {
  auto& log = lfshook::NewLogger();
  log.Warn("AMI session: not built yet");
  log.Warn("STC console link: not built yet");
}

}  // namespace bridgewatch
