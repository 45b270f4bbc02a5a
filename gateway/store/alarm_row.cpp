/*
 * Pairs each column read from t_extension with the AlarmRow member that holds it; the table has
 * static storage, so the span Fields returns stays valid after the call.
 */
#include "gateway/store/alarm_row.h"

namespace gateway::store {

std::string AlarmRow::TableName() const {
  return "t_extension";
}

std::span<const sqlx::Field<AlarmRow>> AlarmRow::Fields() {
  static constexpr sqlx::Field<AlarmRow> kFields[] = {
      {"exten", &AlarmRow::Extension},   {"devtype", &AlarmRow::DevType},
      {"priority", &AlarmRow::Priority}, {"special", &AlarmRow::Special},
      {"status", &AlarmRow::Status},     {"patype", &AlarmRow::PaType},
      {"remark", &AlarmRow::Remark},
  };
  return kFields;
}

static_assert(sqlx::Record<AlarmRow>);

}  // namespace gateway::store
