// gateway's handling of AMI events: the call states of alarm intercom units
// (PAIU) become alarm status frames on the STC link, and extensions that
// become idle or unavailable have that status written to their row
// (reported_events.h lists which events do what).
#pragma once

#include "gateway/report/alarm_status.h"
#include "gateway/report/reported_events.h"
#include "gateway/store/extension_store.h"
#include "pkg/ami/message.h"
#include "pkg/log/logger.h"

namespace gateway::report {

class GatewayEvents {
 public:
  // All three outlive the handler.
  GatewayEvents(store::ExtensionStore& store, AlarmReporter& report, logging::EntryTemplate& log)
      : store_(store), report_(report), log_(log) {}

  // One event, handled at once on the caller's thread. In the daemon the
  // report worker's thread runs Make instead, for the events it queued.
  // A number that is no text is logged at Warn and goes nowhere.
  void handleAMI(const ami::Message& event);

  // Writes the row, if the report has one to write, then reports the
  // status: whether or not the row could be written, and only for numbers
  // the table marks as PAIU (the report's decision). False when the
  // database did not answer; `report` then holds what is still to do.
  bool Make(Report& report);

 private:
  store::ExtensionStore& store_;
  AlarmReporter& report_;
  logging::EntryTemplate& log_;
};

}  // namespace gateway::report
