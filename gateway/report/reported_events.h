// The AMI events gateway reports on, and the headers it reads of them:
// listed here once, for the report worker that queues them and for the
// handler that makes each report.
//
//   DialBegin        PAIU CallerIDNum calling an ICP DestCallerIDNum: "dial"
//   DialEnd          PAIU CallerIDNum: "Idle"
//   QueueCallerJoin  PAIU CallerIDNum: "queue"
//   BridgeEnter      PAIU CallerIDNum: "connect"
//   ExtensionStatus  StatusText exactly "Idle" or "Unavailable": `status`
//                    of the Exten's rows set to it, then reported for Exten
//
// Every other event asks for nothing. Names and words are compared whole,
// with letter case.
#pragma once

#include <optional>
#include <string>

#include "pkg/ami/message.h"
#include "pkg/errors/error.h"

namespace gateway::report {

// One state of one extension: the status its rows take first (an
// ExtensionStatus event), then the status word to report. Either may be
// done already when a report is made again.
struct Report {
  std::string exten;
  std::optional<std::string> status;
  std::optional<std::string> row;

  bool operator==(const Report&) const = default;
};

// The report an event asks for, or nothing. A number that is not valid
// UTF-8 text or holds a NUL can name no row: that is an error of the input,
// whose message says which event and header carried it.
errors::Result<std::optional<Report>> ReportOf(const ami::Message& event);

// Folds a newer report of the same extension into a waiting one: the newer
// status is reported, and the rows take the newest status an
// ExtensionStatus gave, so skipping the states in between loses neither.
void Fold(Report& waiting, Report&& newer);

}  // namespace gateway::report
