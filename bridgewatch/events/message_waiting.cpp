#include "bridgewatch/events/message_waiting.h"

#include <array>
#include <string_view>

#include "bridgewatch/events/record_decoder.h"

namespace bridgewatch::events {
namespace {

using Field = events::RecordField<MessageWaiting>;

constexpr events::RecordDecoder kMessageWaitingDecoder{std::array<Field, 5>{{
    {"Event", "event", &MessageWaiting::Event},
    {"Extension", "extension", &MessageWaiting::Extension},
    {"New", "new", &MessageWaiting::New},
    {"Old", "old", &MessageWaiting::Old},
    {"Mailbox", "mainbox", &MessageWaiting::Mailbox},
}}};

}  // namespace

void MessageWaiting::TakeExtensionFromMailbox() {
  size_t at = Mailbox.find('@');
  // Exactly one '@' is required. "@default" has one, so it overwrites Extension with an empty
  // string.
  if (at == std::string::npos || Mailbox.find('@', at + 1) != std::string::npos) return;
  Extension = Mailbox.substr(0, at);
}

MessageWaiting DecodeMessageWaiting(const ami::Message& event) {
  MessageWaiting record;
  kMessageWaitingDecoder.Decode(event, record);
  return record;
}

}  // namespace bridgewatch::events
