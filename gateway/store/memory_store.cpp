/*
 * Keeps the rows in a vector and applies each statement by a linear scan under one mutex, so
 * concurrent calls see whole statements. Each statement first looks at the text set by FailWith
 * and, while that is not empty, fails before it touches a row.
 */
#include "gateway/store/memory_store.h"

#include <algorithm>

namespace gateway::store {

void MemoryStore::FailWith(std::string error) {
  threads::MutexLock lock(mu_);
  error_ = std::move(error);
}

std::vector<MemoryStore::Row> MemoryStore::Rows() const {
  threads::MutexLock lock(mu_);
  // A copy made under the lock, so the caller can look at it while other calls go on.
  return rows_;
}

bool MemoryStore::IsPacu(const Row& row) const {
  return std::find(PacuExtens.begin(), PacuExtens.end(), row.exten) != PacuExtens.end();
}

errors::Status MemoryStore::SetAnnouncement(std::string_view type, int64_t special) {
  threads::MutexLock lock(mu_);
  if (!error_.empty()) return Failure();
  for (Row& row : rows_) {
    if (!IsPacu(row)) continue;
    row.patype = std::string(type);
    // A row with special 5 keeps 5 when the call passes 0.
    if (special != 0) row.special = special;
  }
  return {};
}

errors::Status MemoryStore::ClearAnnouncement() {
  threads::MutexLock lock(mu_);
  if (!error_.empty()) return Failure();
  for (Row& row : rows_) {
    if (IsPacu(row)) row.patype.clear();
  }
  return {};
}

errors::Status MemoryStore::PaiuExtensions(std::vector<std::string>& numbers) {
  threads::MutexLock lock(mu_);
  if (!error_.empty()) return Failure();
  for (const Row& row : rows_) {
    if (row.exttype == "PAIU") numbers.push_back(row.exten);
  }
  return {};
}

errors::Result<bool> MemoryStore::IsPaiu(std::string_view exten) {
  threads::MutexLock lock(mu_);
  if (!error_.empty()) return Failure();
  return std::any_of(rows_.begin(), rows_.end(), [&](const Row& row) {
    // The last test matters only when exten is empty: a PAIU row without a number would otherwise
    // match it.
    return row.exttype == "PAIU" && row.exten == exten && !row.exten.empty();
  });
}

errors::Status MemoryStore::SetStatus(std::string_view exten, std::string_view status) {
  threads::MutexLock lock(mu_);
  if (!error_.empty()) return Failure();
  for (Row& row : rows_) {
    if (row.exten == exten) row.status = std::string(status);
  }
  return {};
}

// An Unexpected converts to both Status and Result<bool>, so one helper serves every statement.
errors::Unexpected MemoryStore::Failure() {
  return errors::Fail(errors::Code::kNoAnswer, error_);
}

}  // namespace gateway::store
