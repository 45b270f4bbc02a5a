/*
 * Builds the session's hooks around one bridge registry, which is cleared on login, and hands them
 * to StartSession.
 */
#include "bridgewatch/start_ami.h"

#include <utility>

#include "bridgewatch/events/event_handler.h"

namespace amiapp {

SessionPlugs BridgewatchPlugs(BridgeRegistry& registry, logging::EntryTemplate& log,
                              ConnectCallback callback, std::vector<EventHandler> handlers) {
  SessionPlugs plugs;
  // Captures registry and log by reference, so both must outlive the hooks.
  plugs.handle = [&registry, &log](ami::Message& event) {
    // Goes first, so the bridge handler sees the event name before any rename.
    handleAMIBridge(registry, event, log);
    LogAndRenameEvent(event, log);
  };
  plugs.on_login = [&registry] { ClearBridge(registry); };
  plugs.callback = std::move(callback);
  plugs.further = std::move(handlers);
  return plugs;
}

void StartAMI(const configs::Config& config, logging::EntryTemplate& log, BridgeRegistry& registry,
              ConnectCallback callback, std::vector<EventHandler> handlers) {
  StartSession(config, log,
               BridgewatchPlugs(registry, log, std::move(callback), std::move(handlers)));
}

}  // namespace amiapp
