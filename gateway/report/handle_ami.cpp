/*
 * Carries out a report in two independent halves, row and alarm status, striking off each settled
 * one so that a repeat makes only the rest.
 */
#include "gateway/report/handle_ami.h"

namespace gateway::report {

bool GatewayEvents::Make(Report& report) {
  // What the database did not answer is kept for later.
  auto missed = [](const errors::Error& error) { return error.code() == errors::Code::kNoAnswer; };
  bool row_missed = false;
  if (report.row) {
    if (auto updated = store_.SetStatus(report.exten, *report.row); !updated) {
      log_.Infof("update extension status err : {}", updated.error().message());
      row_missed = missed(updated.error());
    }
  }
  bool status_missed = false;
  if (report.status) {
    if (auto sent = report_.AlarmStatus(report.exten, *report.status); !sent) {
      status_missed = missed(sent.error());
    }
  }
  // If the row update gets kNoAnswer but the status goes through, only row stays set and the
  // result is false. Any other error settles its half.
  if (!row_missed) report.row.reset();
  if (!status_missed) report.status.reset();
  return !row_missed && !status_missed;
}

void GatewayEvents::handleAMI(const ami::Message& event) {
  auto report = ReportOf(event);
  if (!report) {
    log_.Warn(report.error().message());
    return;
  }
  if (*report) Make(**report);
}

}  // namespace gateway::report
