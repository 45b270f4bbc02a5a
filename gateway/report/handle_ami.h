// gateway's handling of AMI events: the call states of alarm intercom units
// (PAIU) become alarm status frames on the STC link, and extensions that
// become idle or unavailable have that status written to their row.
#pragma once

#include "pkg/ami/message.h"
#include "pkg/net/link.h"

namespace amiapp {

// Runs on the AMI client's event task, one event at a time:
//   DialBegin        PAIU CallerIDNum calling an ICP DestCallerIDNum: "dial"
//   DialEnd          PAIU CallerIDNum: "Idle"
//   QueueCallerJoin  PAIU CallerIDNum: "queue"
//   BridgeEnter      PAIU CallerIDNum: "connect"
//   ExtensionStatus  StatusText exactly "Idle" or "Unavailable": `status` of
//                    the Exten's rows set to it, then reported for Exten
// Every other event is ignored. Whether a frame goes out is AlarmStatus's
// decision (only for numbers the table marks as PAIU).
void handleAMI(const ami::Message& event, netx::Link& stc);

}  // namespace amiapp
