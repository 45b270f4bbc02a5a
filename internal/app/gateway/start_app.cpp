#include "internal/app/gateway/start_app.h"

#include "pkg/lfshook/logger.h"

namespace gateway {

void StartApp() {
  auto& log = lfshook::NewLogger();
  log.Warn("database connection: not built yet");
  log.Warn("STC link: not built yet");
  log.Warn("AMI session: not built yet");
}

}  // namespace gateway
