// An AMI sender that counts the actions whose answer did not come in time,
// in front of the one the actions would use directly.
#pragma once

#include "common/health/site.h"
#include "pkg/ami/client.h"

namespace operations {

class CountingSender final : public ami::Sender {
 public:
  // Both outlive the sender.
  CountingSender(ami::Sender& inner, health::Site& site) : inner_(inner), site_(site) {}

  // The inner sender's answer, unchanged.
  errors::Result<ami::Reply> Send(const ami::Message& action) override;

 private:
  ami::Sender& inner_;
  health::Site& site_;
};

}  // namespace operations
