// An AMI sender that counts every action by its outcome, and on their own
// those whose answer did not come in time, in front of the one the actions
// would use directly.
#pragma once

#include "common/health/daemon_state.h"
#include "pkg/ami/client.h"

namespace gateway::actions {

class CountingSender final : public ami::Sender {
 public:
  // Both outlive the sender.
  CountingSender(ami::Sender& inner, health::DaemonState& state) : inner_(inner), state_(state) {}

  // The inner sender's answer, unchanged.
  errors::Result<ami::Reply> Send(const ami::Message& action) override;

 private:
  ami::Sender& inner_;
  health::DaemonState& state_;
};

}  // namespace gateway::actions
