#include "bridgewatch/start_app.h"

#include <thread>

#include "bridgewatch/console/console_link.h"
#include "bridgewatch/start_ami.h"

namespace bridgewatch {

void StartApp(const configs::Config& config, lfshook::EntryTemplate& log) {
  // Nothing waits for either task: both live until the process ends.
  std::thread([&config, &log] {
    amiapp::StartAMI(config, log, [&log] { log.Info("ami callback"); }, {});
  }).detach();
  std::thread([] { stc::ConnectStc("127.0.0.1", "10601"); }).detach();
}

}  // namespace bridgewatch
