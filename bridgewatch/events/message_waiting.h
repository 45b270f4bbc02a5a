// Records that bridgewatch decodes from AMI events.
#pragma once

#include <string>

#include "pkg/ami/message.h"

namespace bridgewatch::events {

// A voicemail notification (event MessageWaiting).
struct MessageWaiting {
  std::string Event;
  std::string Extension;
  std::string New;
  std::string Old;
  std::string Mailbox;

  // Takes the extension from a Mailbox of the form "<extension>@<context>";
  // any other Mailbox leaves Extension as decoded.
  void TakeExtensionFromMailbox();

  bool operator==(const MessageWaiting&) const = default;
};

// Each field from the header of the same name, in any letter case.
MessageWaiting DecodeMessageWaiting(const ami::Message& event);

}  // namespace bridgewatch::events
