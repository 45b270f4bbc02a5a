// The file that tells the daemons their node's role: one line,
// "active 1767600000\n" or "standby 1767600000\n", the role and when it was
// taken (seconds since the Unix epoch). Written whole under a temporary
// name and renamed, so a reader sees the old line or the new one.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "ha/notify_line.h"
#include "pkg/errors/error.h"

namespace ha {

struct RoleState {
  Role role;
  std::chrono::system_clock::time_point since;
};

errors::Status WriteRoleFile(const std::string& path, const RoleState& state);

// The file's role, or nothing when it is missing or holds no role line.
std::optional<RoleState> ReadRoleFile(const std::string& path);

}  // namespace ha
