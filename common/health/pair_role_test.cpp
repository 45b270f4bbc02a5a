// The role a pair's node shows, from the file stcpbx-ha writes.
#include "common/health/pair_role.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "ha/role_file.h"

namespace health {
namespace {

TEST(PairRoleTest, FromTheReadersFileOrUnknown) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char dir[] = "/tmp/pair-role-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/role";

  // Nothing has been written yet, so this is the missing-file case.
  EXPECT_EQ(PairRoleText(ReadPairRole(file)), "role unknown");
  ASSERT_TRUE(ha::WriteRoleFile(file, {ha::Role::kActive, std::chrono::system_clock::time_point(
                                                              std::chrono::seconds(1799127332))}));
  PairRole role = ReadPairRole(file);
  EXPECT_EQ(role.role, "active");
  EXPECT_EQ(role.since_seconds, 1799127332);
  EXPECT_EQ(PairRoleText(role), "active since 2027-01-05 05:35:32 UTC");
  // 68 seconds after the first role, so 05:35:32 becomes 05:36:40; the new role replaces the old
  // one in the file.
  ASSERT_TRUE(ha::WriteRoleFile(file, {ha::Role::kStandby, std::chrono::system_clock::time_point(
                                                               std::chrono::seconds(1799127400))}));
  EXPECT_EQ(PairRoleText(ReadPairRole(file)), "standby since 2027-01-05 05:36:40 UTC");
  // Anything else is no role.
  for (const char* text : {"leader 1799127400\n", "active\n", "active -5\n", "active 12x\n", ""}) {
    // The temporary stream truncates the file and closes at the end of the statement, so the text
    // is in the file before it is read back.
    std::ofstream(file) << text;
    EXPECT_EQ(PairRoleText(ReadPairRole(file)), "role unknown") << text;
  }
  ::unlink(file.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace health
