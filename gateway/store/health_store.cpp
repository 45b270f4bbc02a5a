/*
 * Forwards every call to the wrapped store and hands its result back unchanged once Note has
 * reported it to the daemon state.
 */
#include "gateway/store/health_store.h"

namespace gateway::store {

errors::Status HealthStore::SetAnnouncement(std::string_view type, int64_t special) {
  return Note(inner_.SetAnnouncement(type, special));
}

errors::Status HealthStore::ClearAnnouncement() {
  return Note(inner_.ClearAnnouncement());
}

errors::Status HealthStore::PaiuExtensions(std::vector<std::string>& numbers) {
  return Note(inner_.PaiuExtensions(numbers));
}

errors::Result<bool> HealthStore::IsPaiu(std::string_view exten) {
  // An answer of false still counts as a success: Note looks at has_value(), not at the bool.
  return Note(inner_.IsPaiu(exten));
}

errors::Status HealthStore::SetStatus(std::string_view exten, std::string_view status) {
  return Note(inner_.SetStatus(exten, status));
}

}  // namespace gateway::store
