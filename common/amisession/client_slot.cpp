#include "common/amisession/client_slot.h"

namespace amisession {

void ClientSlot::Set(ami::Sender* client) {
  client_.store(client, std::memory_order_release);
}

ami::Sender* ClientSlot::Get() const {
  return client_.load(std::memory_order_acquire);
}

errors::Result<ami::Reply> ClientSlot::Send(const ami::Message& action) {
  ami::Sender* client = Get();
  if (client == nullptr) return errors::Fail(errors::Code::kClosed, "not connected to asterisk");
  return client->Send(action);
}

}  // namespace amisession
