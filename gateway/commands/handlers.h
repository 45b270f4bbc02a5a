// The STC's commands in gateway: announcements (played to the PACU group
// after their type is recorded on the PACU rows of t_extension), the stop,
// and the alarm intercom commands on PAIU units. Each returns once its
// database statement and its AMI actions have completed.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "gateway/stclink/command_reader.h"
#include "pkg/errors/error.h"

namespace broadcast {

// The eight announcement units, in the order the stop hangs them up.
inline constexpr std::array<std::string_view, 8> PacuExtens = {"2111", "2121", "2131", "2141",
                                                               "2151", "2161", "2171", "2181"};

// Offsets below are frame offsets. A length byte below its limit gives an
// empty name (or target).

// 8 special value (written to `special` unless 0), 9 delay, 10 count,
// 11 L, name of L-4 characters from 12; type "STN". A failed update is
// returned and nothing is played.
errors::Status StationAnn(ReceiveBuffer buffer);

// 8 delay, 9 count (255 plays 9999999 times), 10 L, name of L-3 characters
// from 11; types "SPC", "EMG", "DCS". A failed update is logged and the file
// is played all the same.
void SpecialAnn(ReceiveBuffer buffer);
void EmgMsg(ReceiveBuffer buffer);
void DcsAnn(ReceiveBuffer buffer);

// 8 play flag (only 1 plays), 9 delay, 10 count, 11 L, name of L-4
// characters from 12; type "CHK", recorded whatever the flag.
void SelfCheck(ReceiveBuffer buffer);

// Hangs up every PACU extension in list order, then empties `patype`. The
// bytes do not change what it does.
void AnnStop(std::array<uint8_t, 4> bytes8to11);

// The buffer from frame offset 10: 18 action, 19 L, target of L characters
// from 20. Action 1 redirects the target's call to the intercom panel 2311,
// hangs up PACU and listens in on the target with barge-in; 2 redirects it
// to 0300; 3 hangs it up; any other value does nothing.
void AlarmHandle(AlarmBuffer fromOffset10);

// Hangs up every extension the table marks as PAIU, in the order read.
void AlarmResetAll();

// The handlers above, for the command reader.
class GatewayHandlers final : public CommandHandlers {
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
