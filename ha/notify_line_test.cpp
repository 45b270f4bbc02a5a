// keepalived's FIFO lines to roles, as keepalived 2.2 writes them.
#include "ha/notify_line.h"

#include <gtest/gtest.h>

namespace ha {
namespace {

// One table covers the three outcomes: active, standby and no role. The rows without a role reach
// each early return of RoleOfLine: another keyword, no opening quote, no closing quote and another
// instance's name; a missing or unknown state reaches the last one.
TEST(NotifyLineTest, LinesToRoles) {
  struct Case {
    const char* line;
    // Empty: lines of every instance count.
    const char* instance;
    std::optional<Role> role;
  };
  const Case cases[] = {
      {"INSTANCE \"stcpbx\" MASTER 100", "", Role::kActive},
      {"INSTANCE \"stcpbx\" BACKUP 100", "", Role::kStandby},
      {"INSTANCE \"stcpbx\" FAULT 0", "", Role::kStandby},
      {"INSTANCE \"stcpbx\" STOP 100", "", Role::kStandby},
      {"INSTANCE \"stcpbx\" DELETED 100", "", Role::kStandby},
      {"INSTANCE \"stcpbx\" MASTER 100\r", "stcpbx", Role::kActive},
      {"INSTANCE \"two words\" MASTER 100", "two words", Role::kActive},
      // Another instance, when one is named.
      {"INSTANCE \"other\" MASTER 100", "stcpbx", std::nullopt},
      // Lines that ask for no role.
      {"INSTANCE \"stcpbx\" MASTER_RX_LOWER_PRI 100", "", std::nullopt},
      {"INSTANCE \"stcpbx\" MASTER_PRIORITY 90", "", std::nullopt},
      {"GROUP \"G1\" MASTER 0", "", std::nullopt},
      {"VS [192.168.201.15]:tcp:80 UP", "", std::nullopt},
      {"INSTANCE stcpbx MASTER 100", "", std::nullopt},
      {"INSTANCE \"stcpbx MASTER 100", "", std::nullopt},
      {"INSTANCE \"stcpbx\"", "", std::nullopt},
      {"master", "", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // The line is added to the message because all rows share this one source position. EXPECT
    // lets the loop go on, so one run shows every row that differs.
    EXPECT_EQ(RoleOfLine(c.line, c.instance), c.role) << c.line;
  }
}

}  // namespace
}  // namespace ha
