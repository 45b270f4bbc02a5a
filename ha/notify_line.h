// keepalived's notify FIFO lines, e.g. `INSTANCE "stcpbx" MASTER 100`, read
// as the role they ask this node to take.
#pragma once

#include <optional>
#include <string_view>

namespace ha {

enum class Role { kActive, kStandby };

// The role an INSTANCE line asks for: MASTER is active; BACKUP, FAULT, STOP
// and DELETED (the instance removed by a reload) are standby. With a
// non-empty `instance` only lines naming it count. Any other line (GROUP,
// MASTER_RX_LOWER_PRI, priority changes, lvs lines, garbage) gives nothing.
std::optional<Role> RoleOfLine(std::string_view line, std::string_view instance);

// "active" or "standby".
std::string_view RoleName(Role role);

}  // namespace ha
