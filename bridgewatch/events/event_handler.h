// bridgewatch's second event handler: logs a few kinds of events, checks
// that a voicemail notification names an extension, and gives the user
// events SetDND and WakeUpStatus their own event name.
#pragma once

#include "pkg/ami/message.h"
#include "pkg/log/logger.h"

namespace bridgewatch::events {

// May rewrite the event's Event header; the further event handlers see the
// rewritten map. The lines go to `log`.
void LogAndRenameEvent(ami::Message& event, logging::EntryTemplate& log);

}  // namespace bridgewatch::events
