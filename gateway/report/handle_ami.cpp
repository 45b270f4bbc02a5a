#include "gateway/report/handle_ami.h"

#include <utility>

namespace gateway::report {

bool GatewayEvents::Make(Report& report) {
  uint64_t unanswered = store_.Unanswered();
  // What the database did not answer is kept for later.
  auto missed = [&] {
    const uint64_t now = store_.Unanswered();
    return std::exchange(unanswered, now) != now;
  };
  bool row_missed = false;
  if (report.row) {
    if (auto updated = store_.SetStatus(report.exten, *report.row); !updated) {
      log_.Infof("update extension status err : {}", updated.error().message());
      row_missed = missed();
    }
  }
  bool status_missed = false;
  if (report.status) {
    if (!report_.AlarmStatus(report.exten, *report.status)) status_missed = missed();
  }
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
