// The extension store over the database layer: the statements gateway has
// always issued, through the two record variants of t_extension.
#pragma once

#include "gateway/store/extension_store.h"
#include "pkg/sql/engine.h"

namespace gateway::store {

class SqlStore final : public ExtensionStore {
 public:
  // The engine outlives the store.
  explicit SqlStore(sqlx::Engine& engine) : engine_(engine) {}

  errors::Status SetAnnouncement(std::string_view type, int64_t special) override;
  errors::Status ClearAnnouncement() override;
  errors::Status PaiuExtensions(std::vector<std::string>& numbers) override;
  errors::Result<bool> IsPaiu(std::string_view exten) override;
  errors::Status SetStatus(std::string_view exten, std::string_view status) override;

 private:
  sqlx::Engine& engine_;
};

}  // namespace gateway::store
