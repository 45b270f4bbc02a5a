// Actions on calls: hang up, listen in, move elsewhere. Each sends one AMI
// action through amiClient and waits for the PBX's answer.
#pragma once

#include <string_view>

#include "pkg/errors/error.h"

namespace action {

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

}  // namespace action
