// A row of table t_extension as the alarm status report reads it: the
// variant with devtype (and without exttype, which only its condition
// tests). JSON names, not written by the daemons: exten, devtype, priority,
// special, status, patype, remark.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "pkg/sql/record.h"

namespace gateway::store {

struct AlarmRow {
  std::string Extension;  // exten
  std::string DevType;    // devtype
  std::string Priority;   // priority
  int64_t Special = 0;    // special
  std::string Status;     // status
  std::string PaType;     // patype
  std::string Remark;     // remark

  // "t_extension".
  std::string TableName() const;
  // The fields above with their columns, in this order.
  static std::span<const sqlx::Field<AlarmRow>> Fields();

  bool operator==(const AlarmRow&) const = default;
};

}  // namespace gateway::store
