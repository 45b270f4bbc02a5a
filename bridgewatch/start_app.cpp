#include "bridgewatch/start_app.h"

#include <thread>

#include "bridgewatch/console/console_link.h"
#include "bridgewatch/start_ami.h"

namespace bridgewatch {

void StartApp(const configs::Config& config, lfshook::EntryTemplate& log) {
  // Nothing waits for either task: both, and the registry, live until the
  // process ends.
  auto* registry = new amiapp::BridgeRegistry;
  std::thread([&config, &log, registry] {
    amiapp::StartAMI(config, log, *registry, [&log] { log.Info("ami callback"); }, {});
  }).detach();
  std::thread([] { stc::ConnectStc("127.0.0.1", "10601"); }).detach();
}

}  // namespace bridgewatch
