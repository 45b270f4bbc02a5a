#include "bridgewatch/events/event_handler.h"

#include <string>
#include <string_view>

#include "bridgewatch/events/message_waiting.h"

namespace bridgewatch::events {
namespace {

void CheckMessageWaiting(const ami::Message& event, logging::EntryTemplate& log) {
  events::MessageWaiting record = events::DecodeMessageWaiting(event);
  record.TakeExtensionFromMailbox();
  if (record.Extension.empty()) {
    log.Warnf("MessageWaiting error {}", ami::FormatMap(event));
  }
}

void RenameUserEvent(ami::Message& event) {
  std::string_view user_event = event.Get("UserEvent");
  // The comparison is exact, so "setdnd" keeps the name UserEvent.
  if (user_event == "SetDND" || user_event == "WakeUpStatus") {
    event.Set("Event", std::string(user_event));
  }
}

}  // namespace

void LogAndRenameEvent(ami::Message& event, logging::EntryTemplate& log) {
  std::string_view name = event.Get("Event");
  if (name == "ExtensionStatus") {
    // Trace lies below the fixed Info threshold: skip printing the map.
    if (log.Enabled(logging::Level::Trace)) log.Tracef("ExtensionStatus {}", ami::FormatMap(event));
  } else if (name == "QueueMemberStatus") {
    if (log.Enabled(logging::Level::Trace)) {
      log.Tracef("QueueMemberStatus {}", ami::FormatMap(event));
    }
  } else if (name == "QueueCallerJoin") {
    log.Infof("status {}", ami::FormatMap(event));
  } else if (name == "MessageWaiting") {
    CheckMessageWaiting(event, log);
  } else if (name == "UserEvent") {
    RenameUserEvent(event);
  }
}

}  // namespace bridgewatch::events
