// The AMI actions of gateway. Each sends through the sender it was given and
// waits for the PBX's answer; failures are logged or returned as stated.
#pragma once

#include <string>
#include <string_view>

#include "common/health/daemon_state.h"
#include "pkg/ami/client.h"
#include "pkg/errors/error.h"
#include "pkg/log/logger.h"

namespace gateway::actions {

// Every target and file name is checked by CheckStcText (safe_values.h)
// before its action is built: a refused one is logged at Warn and nothing is
// sent.
class Actions {
 public:
  // `state` counts a redirect that finds no channel to move as a failed
  // Redirect; the sender counts what it sends.
  Actions(ami::Sender& ami, health::DaemonState& state, logging::EntryTemplate& log)
      : ami_(ami), state_(state), log_(log) {}

  // Hangs up a channel, or every PJSIP/SIP channel of an extension. Failures
  // are logged.
  void Hangup(std::string_view target);

  // Rings dst's PJSIP endpoint and, once answered, spies on src's PJSIP
  // channels: quietly, leaving when the spied channel hangs up, optionally
  // whispering to src and/or barging in to both parties. Failures are logged.
  void ChanSpy(std::string_view src, std::string_view dst, bool whisper, bool barge);

  // Moves src (a channel, or the far end of an extension's call) to extension
  // dst of `context`. A refusal by the PBX counts as success.
  errors::Status Redirect(std::string_view src, std::string_view dst, std::string_view context);

  // The first channel the PBX lists whose connected party is `extension` and
  // which is not the extension's own channel; the error "not found channel"
  // when there is none.
  errors::Result<std::string> GetChannelByExten(std::string_view extension);

  // Originates the playback of `filename` (".wav" removed), `count` times
  // with `delay` between plays; `caller_id` carries the announcement type.
  // Returns the PBX's Message text as the error when it does not answer
  // "Success". Logs nothing, but the Warn line of a file name refused by
  // CheckStcText (safe_values.h), which is returned as the error unsent.
  errors::Status PlaybackPacu(std::string_view filename, int count, int delay,
                              std::string_view caller_id);

 private:
  ami::Sender& ami_;
  health::DaemonState& state_;
  logging::EntryTemplate& log_;
};

}  // namespace gateway::actions
