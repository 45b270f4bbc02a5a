/*
 * Maps the t_extension variant that reads exttype and has no devtype; Fields returns a span over a
 * static table, so it outlives the call, and the static_assert checks the type at build time.
 */
#include "gateway/store/extension_row.h"

namespace gateway::store {

std::string ExtensionRow::TableName() const {
  return "t_extension";
}

std::span<const sqlx::Field<ExtensionRow>> ExtensionRow::Fields() {
  static constexpr sqlx::Field<ExtensionRow> kFields[] = {
      {"exten", &ExtensionRow::Extension}, {"exttype", &ExtensionRow::ExtType},
      {"patype", &ExtensionRow::PaType},   {"priority", &ExtensionRow::Priority},
      {"special", &ExtensionRow::Special}, {"status", &ExtensionRow::Status},
      {"remark", &ExtensionRow::Remark},
  };
  return kFields;
}

static_assert(sqlx::Record<ExtensionRow>);

}  // namespace gateway::store
