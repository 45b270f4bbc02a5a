// gateway with two database servers in mysqlDBHost: when the one it uses
// vanishes, the rows go to the next, and a gateway started while the first
// is down starts on the second. The servers are two real MariaDB servers
// on two loopback addresses of the test's own network namespace; they do
// not replicate, so the rows each got tell where every write went.
#include <signal.h>

#include <map>

#include "tests/e2e/site_fixture.h"

namespace e2e {
namespace {

using testsupport::MariaDbServer;

std::map<std::string, std::string> Rows(const MariaDbServer& db) {
  std::map<std::string, std::string> rows;
  for (const auto& row : db.Sql("SELECT exten, status FROM t_extension WHERE exttype = 'PAIU'")
                             .value_or(std::vector<MariaDbServer::Row>{})) {
    rows[row[0]] = row[1];
  }
  return rows;
}

std::string StatusEvent(const std::string& exten, const std::string& text) {
  return EventText({{"Event", "ExtensionStatus"}, {"Exten", exten}, {"StatusText", text}});
}

std::string TwoServers() {
  std::string config = SiteConfig();
  const std::string one = std::string("mysqlDBHost: ") + MariaDbServer::kHost + "\n";
  config.replace(config.find(one), one.size(), "mysqlDBHost: 127.0.0.1, 127.0.0.2\n");
  return config;
}

class DbServers : public SiteTest {
 protected:
  void SetUp() override {
    SiteTest::SetUp();
    auto started = second_.Start();
    ASSERT_TRUE(started) << started.error().message();
  }

  static void End(Daemon& gateway) {
    auto status = gateway.Terminate();
    ASSERT_TRUE(status) << "still running after SIGTERM";
    EXPECT_EQ(testproc::DescribeStatus(*status), "exit 0") << gateway.Stderr();
  }

  MariaDbServer second_{"127.0.0.2"};
};

TEST_F(DbServers, LosingTheServerInUseCostsNoRow) {
  Daemon gateway(GatewayPath(), TwoServers());
  gateway.Start();
  ASSERT_TRUE(gateway.WaitStderr("msg=\"ami callback\"")) << gateway.Stderr();
  EXPECT_TRUE(gateway.WaitStderr(
      "mysql url gateway:****@tcp(127.0.0.1:3306,127.0.0.2:3306)/pbx?charset=utf8"));
  ASSERT_EQ(pbx_->Emit(StatusEvent("2401", "Unavailable")), 1u);
  EXPECT_TRUE(WaitUntil([&] { return Rows(db_)["2401"] == "Unavailable"; })) << gateway.Stderr();
  EXPECT_EQ(Rows(second_)["2401"], "Idle") << "the first server is used while it answers";

  // The first server vanishes without a word; the next writes go to the
  // second, each unit's rows and frames as the events said.
  ASSERT_TRUE(db_.Kill());
  for (const auto& [exten, text] : std::vector<std::pair<std::string, std::string>>{
           {"2401", "Idle"}, {"2402", "Unavailable"}, {"2403", "Unavailable"}}) {
    ASSERT_EQ(pbx_->Emit(StatusEvent(exten, text)), 1u);
  }
  const std::map<std::string, std::string> want = {
      {"2401", "Idle"}, {"2402", "Unavailable"}, {"2403", "Unavailable"}, {"2404", "Idle"}};
  EXPECT_TRUE(WaitUntil([&] { return Rows(second_) == want; }, 30s))
      << ::testing::PrintToString(Rows(second_)) << gateway.Stderr();
  EXPECT_TRUE(stc_.WaitOutput("recv alarm-status digits=03 status=unavailable", 1, 10s))
      << stc_.Output();
  End(gateway);

  // Started while the first is still down: start-up's ping and every row
  // go to the second.
  Daemon again(GatewayPath(), TwoServers());
  again.Start();
  ASSERT_TRUE(again.WaitStderr("msg=\"ami callback\"")) << again.Stderr();
  ASSERT_EQ(pbx_->Emit(StatusEvent("2404", "Unavailable")), 1u);
  EXPECT_TRUE(WaitUntil([&] { return Rows(second_)["2404"] == "Unavailable"; })) << again.Stderr();
  End(again);
}

}  // namespace
}  // namespace e2e
