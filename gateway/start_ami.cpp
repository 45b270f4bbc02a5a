#include "gateway/start_ami.h"

#include <utility>

namespace amiapp {

void StartAMI(ConnectCallback callback, std::vector<EventHandler> handlers,
              DeliverableHandler handleAMI) {
  SessionPlugs plugs;
  plugs.handle = std::move(handleAMI);
  plugs.callback = std::move(callback);
  plugs.further = std::move(handlers);
  StartSession(SessionConfig(), std::move(plugs));
}

}  // namespace amiapp
