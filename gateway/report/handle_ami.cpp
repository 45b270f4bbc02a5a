#include "gateway/report/handle_ami.h"

#include "gateway/actions/numbers.h"

namespace gateway::report {

void GatewayEvents::ExtensionStatus(const ami::Message& event) {
  std::string_view text = event.Get("StatusText");
  if (text != "Idle" && text != "Unavailable") return;
  std::string_view exten = event.Get("Exten");
  if (auto updated = store_.SetStatus(exten, text); !updated) {
    log_.Infof("update extension status err : {}", updated.error().message());
  }
  // Reported whether or not the row could be written.
  report_.AlarmStatus(exten, text);
}

void GatewayEvents::handleAMI(const ami::Message& event) {
  const std::string_view name = event.Get("Event");
  const std::string_view caller = event.Get("CallerIDNum");
  if (name == "DialBegin") {
    if (actions::IsPAIU(caller) && actions::IsICP(event.Get("DestCallerIDNum"))) {
      report_.AlarmStatus(caller, "dial");
    }
  } else if (name == "DialEnd") {
    if (actions::IsPAIU(caller)) report_.AlarmStatus(caller, "Idle");
  } else if (name == "QueueCallerJoin") {
    if (actions::IsPAIU(caller)) report_.AlarmStatus(caller, "queue");
  } else if (name == "ExtensionStatus") {
    ExtensionStatus(event);
  } else if (name == "BridgeEnter") {
    if (actions::IsPAIU(caller)) report_.AlarmStatus(caller, "connect");
  }
}

}  // namespace gateway::report
