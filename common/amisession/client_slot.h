// Where the AMI session puts its client once it has made it. Start-up hands
// the slot to the action senders before the session task has run; until the
// client is in, every send fails as it would on a link that is down.
#pragma once

#include <atomic>

#include "pkg/ami/client.h"
#include "pkg/ami/message.h"
#include "pkg/errors/error.h"

namespace amisession {

class ClientSlot final : public ami::Sender {
 public:
  // The caller keeps ownership; nullptr empties the slot.
  void Set(ami::Sender* client);
  // The client, or nullptr before the session has made it.
  ami::Sender* Get() const;

  // Through the client; "not connected to asterisk" while the slot is empty.
  errors::Result<ami::Reply> Send(const ami::Message& action) override;

 private:
  // Written by the session task while the command reader may already send.
  std::atomic<ami::Sender*> client_{nullptr};
};

}  // namespace amisession
