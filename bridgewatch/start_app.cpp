#include "bridgewatch/start_app.h"

#include <thread>

#include "bridgewatch/console/console_link.h"
#include "bridgewatch/start_ami.h"
#include "pkg/log/logger.h"

namespace bridgewatch {

void StartApp() {
  // Nothing waits for either task: both live until the process ends.
  std::thread([] {
    amiapp::StartAMI([] { lfshook::NewLogger().Info("ami callback"); }, {});
  }).detach();
  std::thread([] { stc::ConnectStc("127.0.0.1", "10601"); }).detach();
}

}  // namespace bridgewatch
