#include "gateway/report/handle_ami.h"

#include <string>

#include "gateway/actions/numbers.h"
#include "gateway/report/alarm_status.h"
#include "gateway/store/db_instance.h"
#include "gateway/store/extension_row.h"
#include "pkg/log/logger.h"

namespace amiapp {
namespace {

// Only the column `status` is written, whatever else the record holds.
errors::Status UpdateStatus(std::string_view exten, std::string_view status) {
  if (mysql::dbEngine == nullptr) return errors::Fail("database not opened");
  model::Extension row;
  row.Extension = std::string(exten);
  row.Status = std::string(status);
  auto updated = mysql::dbEngine->Update(row, "exten = ?", {exten}, {"status"});
  if (!updated) return errors::Fail(updated.error());
  return {};
}

void ExtensionStatus(const ami::Message& event, netx::Link& stc) {
  std::string_view text = event.Get("StatusText");
  if (text != "Idle" && text != "Unavailable") return;
  std::string_view exten = event.Get("Exten");
  if (auto updated = UpdateStatus(exten, text); !updated) {
    lfshook::NewLogger().Infof("update extension status err : {}", updated.error().message());
  }
  // Reported whether or not the row could be written.
  sendstatus::AlarmStatus(exten, text, stc);
}

}  // namespace

void handleAMI(const ami::Message& event, netx::Link& stc) {
  const std::string_view name = event.Get("Event");
  const std::string_view caller = event.Get("CallerIDNum");
  if (name == "DialBegin") {
    if (utils::IsPAIU(caller) && utils::IsICP(event.Get("DestCallerIDNum"))) {
      sendstatus::AlarmStatus(caller, "dial", stc);
    }
  } else if (name == "DialEnd") {
    if (utils::IsPAIU(caller)) sendstatus::AlarmStatus(caller, "Idle", stc);
  } else if (name == "QueueCallerJoin") {
    if (utils::IsPAIU(caller)) sendstatus::AlarmStatus(caller, "queue", stc);
  } else if (name == "ExtensionStatus") {
    ExtensionStatus(event, stc);
  } else if (name == "BridgeEnter") {
    if (utils::IsPAIU(caller)) sendstatus::AlarmStatus(caller, "connect", stc);
  }
}

}  // namespace amiapp
