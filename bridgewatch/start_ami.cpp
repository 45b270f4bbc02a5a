#include "bridgewatch/start_ami.h"

#include <utility>

#include "bridgewatch/bridges/registry.h"
#include "bridgewatch/events/event_handler.h"

namespace amiapp {

SessionPlugs BridgewatchPlugs(ConnectCallback callback, std::vector<EventHandler> handlers) {
  SessionPlugs plugs;
  plugs.handle = [](ami::Message& event) {
    handleAMIBridge(event);
    handleSocketIO(event);
  };
  plugs.on_login = ClearBridge;
  plugs.callback = std::move(callback);
  plugs.further = std::move(handlers);
  return plugs;
}

void StartAMI(const configs::Config& config, lfshook::EntryTemplate& log, ConnectCallback callback,
              std::vector<EventHandler> handlers) {
  StartSession(config, log, BridgewatchPlugs(std::move(callback), std::move(handlers)));
}

}  // namespace amiapp
