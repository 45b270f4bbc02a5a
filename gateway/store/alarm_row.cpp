#include "gateway/store/alarm_row.h"

namespace api::model {

using Row = struct Extension;

std::string Row::TableName() const {
  return "t_extension";
}

std::span<const sqlx::Field<Row>> Row::Fields() {
  static constexpr sqlx::Field<Row> kFields[] = {
      {"exten", &Row::Extension}, {"devtype", &Row::DevType}, {"priority", &Row::Priority},
      {"special", &Row::Special}, {"status", &Row::Status},   {"patype", &Row::PaType},
      {"remark", &Row::Remark},
  };
  return kFields;
}

static_assert(sqlx::Record<Row>);

}  // namespace api::model
