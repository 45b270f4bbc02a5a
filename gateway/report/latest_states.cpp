#include "gateway/report/latest_states.h"

namespace gateway::report {

void LatestStates::Send(uint32_t unit, std::vector<uint8_t> frame) {
  threads::MutexLock lock(mu_);
  std::vector<uint8_t>& kept = frames_[unit];
  kept = std::move(frame);
  // The link is taken under the lock: a frame sent after a resend began
  // goes on the new link too.
  send_(*links_->Get(), kept, unit);
}

size_t LatestStates::Resend() {
  threads::MutexLock lock(mu_);
  const std::shared_ptr<netx::Link> link = links_->Get();
  for (const auto& [unit, frame] : frames_) send_(*link, frame, unit);
  return frames_.size();
}

}  // namespace gateway::report
