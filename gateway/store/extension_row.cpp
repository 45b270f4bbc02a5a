#include "gateway/store/extension_row.h"

namespace model {

using Row = struct Extension;

std::string Row::TableName() const {
  return "t_extension";
}

std::span<const sqlx::Field<Row>> Row::Fields() {
  static constexpr sqlx::Field<Row> kFields[] = {
      {"exten", &Row::Extension},   {"exttype", &Row::ExtType}, {"patype", &Row::PaType},
      {"priority", &Row::Priority}, {"special", &Row::Special}, {"status", &Row::Status},
      {"remark", &Row::Remark},
  };
  return kFields;
}

static_assert(sqlx::Record<Row>);

}  // namespace model
