#include "gateway/stclink/command_reader.h"

#include <string_view>

namespace broadcast {

void Dispatch(ReceiveBuffer buffer, CommandHandlers& handlers) {
  switch (buffer[5]) {
    case 2:
      // Its error has been logged by the handler; the next command goes on.
      (void)handlers.StationAnn(buffer);
      break;
    case 5:
      handlers.SpecialAnn(buffer);
      break;
    case 6:
      handlers.EmgMsg(buffer);
      break;
    case 7:
      handlers.AnnStop({buffer[8], buffer[9], buffer[10], buffer[11]});
      break;
    case 8:
      handlers.DcsAnn(buffer);
      break;
    case 9:
      handlers.SelfCheck(buffer);
      break;
    case 10:
      handlers.AlarmHandle(buffer.subspan<kAlarmOffset>());
      break;
    case 11:
      handlers.AlarmResetAll();
      break;
    default:
      break;
  }
}

void HandleStcCmd(std::shared_ptr<netx::Link> link, std::shared_ptr<CommandHandlers> handlers,
                  ReaderSettings settings) {
  for (;;) {
    // New and zeroed for every read: no byte of an earlier command can reach
    // a handler, and the handlers may read past what arrived.
    std::array<uint8_t, kReceiveBufferSize> buffer{};
    auto got = link->Read(buffer);
    if (!got) {
      settings.out->Line("Error reading from server:", got.error().message());
      return;
    }
    settings.out->Line("Received from server:",
                       std::string_view(reinterpret_cast<const char*>(buffer.data()), *got));
    Dispatch(buffer, *handlers);
  }
}

}  // namespace broadcast
