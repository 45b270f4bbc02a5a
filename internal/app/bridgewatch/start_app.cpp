#include "internal/app/bridgewatch/start_app.h"

#include <thread>

#include "internal/app/ami/start_bridgewatch.h"
#include "internal/app/stc/bridgewatch_link.h"
#include "pkg/lfshook/logger.h"

namespace bridgewatch {

void StartApp() {
  // Nothing waits for either task: both live until the process ends.
  std::thread([] {
    amiapp::StartAMI([] { lfshook::NewLogger().Info("ami callback"); }, {});
  }).detach();
  std::thread([] { stc::ConnectStc("127.0.0.1", "10601"); }).detach();
}

}  // namespace bridgewatch
