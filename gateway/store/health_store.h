// A store in front of another that tells the daemon state how each statement went:
// the database link's state and its error count.
#pragma once

#include "common/health/daemon_state.h"
#include "gateway/store/extension_store.h"

namespace gateway::store {

class HealthStore final : public ExtensionStore {
 public:
  // Both outlive the store.
  HealthStore(ExtensionStore& inner, health::DaemonState& state) : inner_(inner), state_(state) {}

  errors::Status SetAnnouncement(std::string_view type, int64_t special = 0) override;
  errors::Status ClearAnnouncement() override;
  errors::Status PaiuExtensions(std::vector<std::string>& numbers) override;
  errors::Result<bool> IsPaiu(std::string_view exten) override;
  errors::Status SetStatus(std::string_view exten, std::string_view status) override;

 private:
  template <typename R>
  R Note(R result) {
    state_.DbResult(result.has_value());
    return result;
  }

  ExtensionStore& inner_;
  health::DaemonState& state_;
};

}  // namespace gateway::store
