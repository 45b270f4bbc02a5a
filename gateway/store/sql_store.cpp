#include "gateway/store/sql_store.h"

#include "gateway/store/alarm_row.h"
#include "gateway/store/extension_row.h"

namespace gateway::store {
namespace {

errors::Status Done(const errors::Result<int64_t>& changed) {
  if (!changed) return errors::Fail(changed.error());
  return {};
}

}  // namespace

errors::Status SqlStore::SetAnnouncement(std::string_view type, int64_t special) {
  // No columns named: only the non-empty fields are written, so a special
  // value of 0 leaves the column as it was.
  store::ExtensionRow row;
  row.PaType = std::string(type);
  row.Special = special;
  return Done(engine_.UpdateIn(row, "exten", PacuExtens));
}

errors::Status SqlStore::ClearAnnouncement() {
  // Named, so that the empty text is written.
  store::ExtensionRow row;
  return Done(engine_.UpdateIn(row, "exten", PacuExtens, {"patype"}));
}

errors::Status SqlStore::PaiuExtensions(std::vector<std::string>& numbers) {
  std::vector<store::ExtensionRow> rows;
  errors::Status found = engine_.Find(rows, "exttype = ?", {"PAIU"});
  for (const store::ExtensionRow& row : rows) numbers.push_back(row.Extension);
  return found;
}

errors::Result<bool> SqlStore::IsPaiu(std::string_view exten) {
  store::AlarmRow row;
  auto read = engine_.Get(row, "exttype = ? and exten = ?", {"PAIU", exten});
  if (!read) return errors::Fail(read.error());
  return !row.Extension.empty();
}

errors::Status SqlStore::SetStatus(std::string_view exten, std::string_view status) {
  // Only the column `status` is written, whatever else the record holds.
  store::ExtensionRow row;
  row.Extension = std::string(exten);
  row.Status = std::string(status);
  return Done(engine_.Update(row, "exten = ?", {exten}, {"status"}));
}

}  // namespace gateway::store
