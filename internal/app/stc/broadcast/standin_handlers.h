// Handlers that only log that a command is not carried out yet, for wiring a
// gateway before the real announcement and intercom handlers exist.
#pragma once

#include "internal/app/stc/broadcast/stc_reader.h"

namespace broadcast {

class StandinHandlers final : public CommandHandlers {
 public:
  errors::Status StationAnn(ReceiveBuffer buffer) override;
  void SpecialAnn(ReceiveBuffer buffer) override;
  void EmgMsg(ReceiveBuffer buffer) override;
  void AnnStop(std::array<uint8_t, 4> bytes8to11) override;
  void DcsAnn(ReceiveBuffer buffer) override;
  void SelfCheck(ReceiveBuffer buffer) override;
  void AlarmHandle(AlarmBuffer fromOffset10) override;
  void AlarmResetAll() override;
};

}  // namespace broadcast
