// gateway's handling of AMI events: the call states of alarm intercom units
// (PAIU) become alarm status frames on the STC link, and extensions that
// become idle or unavailable have that status written to their row.
#pragma once

#include "gateway/report/alarm_status.h"
#include "gateway/store/extension_store.h"
#include "pkg/ami/message.h"
#include "pkg/log/logger.h"

namespace gateway::report {

class GatewayEvents {
 public:
  // All three outlive the handler.
  GatewayEvents(store::ExtensionStore& store, AlarmReporter& report, logging::EntryTemplate& log)
      : store_(store), report_(report), log_(log) {}

  // Runs on the AMI client's event task, one event at a time:
  //   DialBegin        PAIU CallerIDNum calling an ICP DestCallerIDNum: "dial"
  //   DialEnd          PAIU CallerIDNum: "Idle"
  //   QueueCallerJoin  PAIU CallerIDNum: "queue"
  //   BridgeEnter      PAIU CallerIDNum: "connect"
  //   ExtensionStatus  StatusText exactly "Idle" or "Unavailable": `status`
  //                    of the Exten's rows set to it, then reported for Exten
  // Every other event is ignored. Whether a frame goes out is the report's
  // decision (only for numbers the table marks as PAIU).
  void handleAMI(const ami::Message& event);

 private:
  void ExtensionStatus(const ami::Message& event);

  store::ExtensionStore& store_;
  AlarmReporter& report_;
  logging::EntryTemplate& log_;
};

}  // namespace gateway::report
