// An in-process extension store for the tests of the handlers and the report
// path: rows in a list, statements applied as the database would, and a
// switch that makes every call fail as with the database down.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "gateway/store/extension_store.h"
#include "pkg/threads/annotations.h"

namespace gateway::store {

class MemoryStore final : public ExtensionStore {
 public:
  struct Row {
    std::string exten;
    std::string exttype;
    std::string patype;
    int64_t special = 0;
    std::string status;
    bool operator==(const Row&) const = default;
  };

  explicit MemoryStore(std::vector<Row> rows = {}) : rows_(std::move(rows)) {}

  // From now on every call fails with `error` and errors::Code::kNoAnswer,
  // as when the database does not answer; an empty text ends that.
  void FailWith(std::string error);
  std::vector<Row> Rows() const;

  errors::Status SetAnnouncement(std::string_view type, int64_t special) override;
  errors::Status ClearAnnouncement() override;
  errors::Status PaiuExtensions(std::vector<std::string>& numbers) override;
  errors::Result<bool> IsPaiu(std::string_view exten) override;
  errors::Status SetStatus(std::string_view exten, std::string_view status) override;

 private:
  bool IsPacu(const Row& row) const;
  errors::Unexpected Failure() REQUIRES(mu_);

  mutable threads::Mutex mu_;
  std::vector<Row> rows_ GUARDED_BY(mu_);
  std::string error_ GUARDED_BY(mu_);
};

}  // namespace gateway::store
