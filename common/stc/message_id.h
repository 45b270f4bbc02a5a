// The message IDs at frame offset 5, both ways.
#pragma once

#include <cstdint>

namespace stc {

enum MessageId : uint8_t {
  // From the STC to gateway: the commands.
  kStationAnn = 2,
  kSpecialAnn = 5,
  kEmgMsg = 6,
  kAnnStop = 7,
  kDcsAnn = 8,
  kSelfCheck = 9,
  kAlarmHandle = 10,
  kAlarmResetAll = 11,
  // From gateway to the STC.
  kGatewayHeartbeat = 0x21,
  kAlarmStatus = 0x26,
  // bridgewatch's console link.
  kConsoleHeartbeat = 0x01,
  kSelfTestFrame = 0x03,
};

}  // namespace stc
