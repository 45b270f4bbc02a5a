#include "gateway/stclink/command_reader.h"

#include "common/stc/message_id.h"

namespace gateway::stclink {

void Dispatch(ReceiveBuffer buffer, CommandHandlers& handlers) {
  switch (buffer[5]) {
    case stc::kStationAnn:
      // Its error has been logged by the handler; the next command goes on.
      (void)handlers.StationAnn(buffer);
      break;
    case stc::kSpecialAnn:
      handlers.SpecialAnn(buffer);
      break;
    case stc::kEmgMsg:
      handlers.EmgMsg(buffer);
      break;
    case stc::kAnnStop:
      handlers.AnnStop({buffer[8], buffer[9], buffer[10], buffer[11]});
      break;
    case stc::kDcsAnn:
      handlers.DcsAnn(buffer);
      break;
    case stc::kSelfCheck:
      handlers.SelfCheck(buffer);
      break;
    case stc::kAlarmHandle:
      // The fixed-size subspan matches AlarmBuffer, so the handler's index 0 is frame offset 10.
      handlers.AlarmHandle(buffer.subspan<kAlarmOffset>());
      break;
    case stc::kAlarmResetAll:
      handlers.AlarmResetAll();
      break;
    default:
      break;
  }
}

void HandleStcCmd(std::shared_ptr<netx::Link> link, std::shared_ptr<CommandHandlers> handlers,
                  health::DaemonState& state, ReaderSettings settings) {
  // The reader runs exactly as long as the link is up.
  state.SetStc(health::StcState::kLinked);
  stc::ReadLoop(*link, *settings.out, [&](ReceiveBuffer buffer) {
    state.CommandReceived(buffer[5]);
    Dispatch(buffer, *handlers);
  });
  state.SetStc(health::StcState::kBroken);
}

}  // namespace gateway::stclink
