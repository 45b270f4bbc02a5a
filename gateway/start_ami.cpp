/*
 * Gathers the callbacks and the slot into one SessionPlugs for StartSession; the slot goes in by
 * address, so it must stay valid while the session uses it.
 */
#include "gateway/start_ami.h"

#include <utility>

namespace amiapp {

void StartAMI(const configs::Config& config, lfshook::EntryTemplate& log, ClientSlot& slot,
              ConnectCallback callback, std::vector<EventHandler> handlers,
              DeliverableHandler handleAMI) {
  SessionPlugs plugs;
  plugs.handle = std::move(handleAMI);
  plugs.callback = std::move(callback);
  plugs.further = std::move(handlers);
  plugs.slot = &slot;
  StartSession(config, log, std::move(plugs));
}

}  // namespace amiapp
