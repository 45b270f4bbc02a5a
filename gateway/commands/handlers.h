// The STC's commands in gateway: announcements (played to the PACU group
// after their type is recorded on the PACU rows of t_extension), the stop,
// and the alarm intercom commands on PAIU units. Each returns once its
// database statement and its AMI actions have completed.
#pragma once

#include <array>
#include <cstdint>

#include "gateway/actions/actions.h"
#include "gateway/stclink/command_reader.h"
#include "gateway/store/extension_store.h"
#include "pkg/errors/error.h"
#include "pkg/log/logger.h"

namespace gateway::commands {

// Offsets below are frame offsets. A length byte below its limit gives an
// empty name (or target).
class GatewayHandlers final : public stclink::CommandHandlers {
 public:
  // All three outlive the handlers.
  GatewayHandlers(store::ExtensionStore& store, actions::Actions& actions,
                  logging::EntryTemplate& log)
      : store_(store), actions_(actions), log_(log) {}

  // 8 special value (written to `special` unless 0), 9 delay, 10 count,
  // 11 L, name of L-4 characters from 12; type "STN". A failed update is
  // returned and nothing is played.
  errors::Status StationAnn(stclink::ReceiveBuffer buffer) override;

  // 8 delay, 9 count (255 plays 9999999 times), 10 L, name of L-3
  // characters from 11; types "SPC", "EMG", "DCS". A failed update is logged
  // and the file is played all the same.
  void SpecialAnn(stclink::ReceiveBuffer buffer) override;
  void EmgMsg(stclink::ReceiveBuffer buffer) override;
  void DcsAnn(stclink::ReceiveBuffer buffer) override;

  // 8 play flag (only 1 plays), 9 delay, 10 count, 11 L, name of L-4
  // characters from 12; type "CHK", recorded whatever the flag.
  void SelfCheck(stclink::ReceiveBuffer buffer) override;

  // Hangs up every PACU extension in list order, then empties `patype`. The
  // bytes do not change what it does.
  void AnnStop(std::array<uint8_t, 4> bytes8to11) override;

  // The buffer from frame offset 10: 18 action, 19 L, target of L characters
  // from 20. Action 1 redirects the target's call to the intercom panel
  // 2311, hangs up PACU and listens in on the target with barge-in; 2
  // redirects it to 0300; 3 hangs it up; any other value does nothing.
  void AlarmHandle(stclink::AlarmBuffer fromOffset10) override;

  // Hangs up every extension the table marks as PAIU, in the order read.
  void AlarmResetAll() override;

 private:
  // SpecialAnn, EmgMsg and DcsAnn differ only in their type.
  void PlayAnnouncement(stclink::ReceiveBuffer buffer, std::string_view type);
  // The store's answer, its failure logged.
  errors::Status Logged(errors::Status done);
  void LogRedirectFailure(const errors::Status& redirected);

  store::ExtensionStore& store_;
  actions::Actions& actions_;
  logging::EntryTemplate& log_;
};

}  // namespace gateway::commands
