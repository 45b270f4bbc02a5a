// A row of table t_extension as the command handlers and the AMI event
// handling read and update it: the variant with exttype (and without
// devtype). JSON names, not written by the daemons: exten, extType, paType,
// priority, special, status, remark.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "pkg/sql/record.h"

namespace gateway::store {

struct ExtensionRow {
  std::string Extension;  // exten
  std::string ExtType;    // exttype
  std::string PaType;     // patype
  std::string Priority;   // priority
  int64_t Special = 0;    // special
  std::string Status;     // status
  std::string Remark;     // remark

  // "t_extension".
  std::string TableName() const;
  // The fields above with their columns, in this order.
  static std::span<const sqlx::Field<ExtensionRow>> Fields();

  bool operator==(const ExtensionRow&) const = default;
};

}  // namespace gateway::store
