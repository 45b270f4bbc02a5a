// A node of a pair (pairVirtualAddress set) shows its role: stcpbx-ha
// writes it to a file as it applies keepalived's states ("active
// 1767600000", the role and when it was taken), and the status line and
// the metrics read that file when they are made. Without a pair nothing
// reads it and nothing changes.
#pragma once

#include <string>

namespace health {

inline constexpr char kPairRoleFile[] = "/run/stc-pbx-ha/role";

struct PairRole {
  std::string role = "unknown";  // "active", "standby", or "unknown" (no file)
  long long since_seconds = 0;   // since the Unix epoch; 0 when unknown
};

PairRole ReadPairRole(const std::string& file);

// "active since 2027-01-05 05:40:12 UTC", "standby since ...", "role unknown".
std::string PairRoleText(const PairRole& role);

}  // namespace health
