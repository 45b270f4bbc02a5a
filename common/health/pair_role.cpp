/*
 * Reads a pair node's role file into a role word with its start in whole seconds, and words the
 * two for display.
 */
#include "common/health/pair_role.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>

#include "ha/role_file.h"

namespace health {

PairRole ReadPairRole(const std::string& file) {
  auto state = ha::ReadRoleFile(file);
  if (!state) return {};
  return {
      std::string(ha::RoleName(state->role)),
      std::chrono::duration_cast<std::chrono::seconds>(state->since.time_since_epoch()).count()};
}

std::string PairRoleText(const PairRole& role) {
  // Zero seconds marks an unknown role, so the time decides here, not the role word.
  if (role.since_seconds == 0) return "role unknown";
  std::chrono::sys_seconds since{std::chrono::seconds(role.since_seconds)};
  return fmt::format("{} since {:%Y-%m-%d %H:%M:%S} UTC", role.role, since);
}

}  // namespace health
