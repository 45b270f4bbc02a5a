#include "common/amisession/ami_client.h"

#include <atomic>

namespace amiapp {
namespace {

// Written by the StartAMI task while the command reader may already be
// sending actions, hence atomic.
std::atomic<ami::Sender*> g_client{nullptr};

}  // namespace

ami::Sender* amiClient() {
  return g_client.load(std::memory_order_acquire);
}

void SetAmiClient(ami::Sender* client) {
  g_client.store(client, std::memory_order_release);
}

errors::Result<ami::Reply> SendAction(const ami::Message& action) {
  ami::Sender* client = amiClient();
  if (client == nullptr) return errors::Fail("not connected to asterisk");
  return client->Send(action);
}

}  // namespace amiapp
