// The database going away under a running gateway, cleanly or killed, and
// coming back: statements fail and are logged meanwhile, work again once it
// is back, and the connection pool holds no more than it did.
#include "tests/e2e/site_fixture.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

// What the STC gets when 2402 becomes unavailable, and when it is idle.
constexpr char kUnavailable2402[] =
    "recv alarm-status digits=02 status=unavailable code=0 bytes=7F8E9D00002600043230000020FE";
constexpr char kIdle2402[] =
    "recv alarm-status digits=02 status=idle code=1 bytes=7F8E9D00002600043230010021FE";

enum class Away { kStopped, kKilled };
void PrintTo(Away a, std::ostream* os) {
  *os << (a == Away::kStopped ? "stopped" : "killed");
}

class DbFaults : public SiteTest, public ::testing::WithParamInterface<Away> {
 protected:
  std::string Status2402() {
    auto v = db_.Scalar("SELECT status FROM t_extension WHERE exten = '2402'");
    return v ? *v : "(" + v.error().message() + ")";
  }
  void Extension2402(const char* status) {
    ASSERT_EQ(pbx_->Emit(EventText({{"Event", "ExtensionStatus"},
                                    {"Exten", "2402"},
                                    {"Context", "default"},
                                    {"StatusText", status}})),
              2u);
  }
};

TEST_P(DbFaults, StatementsFailWhileAwayAndWorkOnceBack) {
  StartDaemons();
  // Both tasks that use the database have done so before the counts.
  Extension2402("Unavailable");
  ASSERT_TRUE(stc_.WaitOutput(kUnavailable2402)) << stc_.Output();
  ExpectCommandPath();
  SiteResources before = Now();

  ASSERT_TRUE(GetParam() == Away::kStopped ? db_.Stop() : db_.Kill());
  Extension2402("Idle");
  ASSERT_TRUE(gateway_.WaitStderr("msg=\"update extension status err : ")) << gateway_.Stderr();
  ASSERT_TRUE(gateway_.WaitStderr("msg=\"get alarm exten err : ")) << gateway_.Stderr();
  stc_.Type("reset-all");
  ASSERT_TRUE(gateway_.WaitStderr("msg=\"update special voice to exten err : "))
      << gateway_.Stderr();
  // Nothing reached the STC for the idle state, and the AMI side is alive.
  ExpectBridgewatchEvents();
  EXPECT_EQ(stc_.Count(kIdle2402), 0u);
  ExpectCommandPath();

  ASSERT_TRUE(db_.Start());
  Extension2402("Idle");
  EXPECT_TRUE(stc_.WaitOutput(kIdle2402)) << gateway_.Stderr();
  EXPECT_EQ(Status2402(), "Idle");
  stc_.Type("reset-all");
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& a : pbx_->Actions()) {
      if (a.Get("Channel") == "/^(PJ)?SIP\\/2404-.*$/") return true;
    }
    return false;
  })) << gateway_.Stderr();
  ExpectBack(before);
}

INSTANTIATE_TEST_SUITE_P(Database, DbFaults, ::testing::Values(Away::kStopped, Away::kKilled),
                         [](const auto& info) {
                           return info.param == Away::kStopped ? "Stopped" : "Killed";
                         });

}  // namespace
}  // namespace e2e
