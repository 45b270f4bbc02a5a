// gateway with two database servers in mysqlDBHost: when the one it uses
// vanishes, the rows go to the next, and a gateway started while the first
// is down starts on the second. The servers are two real MariaDB servers
// on two loopback addresses of the test's own network namespace; they do
// not replicate, so the rows each got tell where every write went. Then
// the same with a real Galera cluster (two nodes and an arbitrator), where
// losing the node in use costs no row.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// A Galera cluster of tests/support/galera-test-cluster.sh, in a folder of
// its own; its processes end with it.
class GaleraCluster {
 public:
  GaleraCluster() {
    std::string pattern = (std::filesystem::temp_directory_path() / "galera-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    // The nodes' state transfer runs with fewer rights: it must get in.
    std::filesystem::permissions(dir_, std::filesystem::perms(0755));
  }
  ~GaleraCluster() {
    (void)Run("stop");
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool Run(const std::string& args) const {
    const std::string cmd =
        "bash '" + testsupport::SourceDir() + "/tests/support/galera-test-cluster.sh' " +
        args.substr(0, args.find(' ')) + " '" + dir_ + "/c'" +
        (args.find(' ') == std::string::npos ? "" : args.substr(args.find(' ')));
    return std::system((cmd + " >>'" + dir_ + "/script.log' 2>&1").c_str()) == 0;
  }
  std::map<std::string, std::string> Rows(int node) const {
    std::map<std::string, std::string> rows;
    const std::string cmd = "bash '" + testsupport::SourceDir() +
                            "/tests/support/galera-test-cluster.sh' sql '" + dir_ + "/c' " +
                            std::to_string(node) +
                            " \"SELECT exten, status FROM t_extension WHERE exttype = 'PAIU'\" "
                            "2>/dev/null";
    std::FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return rows;
    char line[256];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      std::string text(line);
      const size_t tab = text.find('\t');
      if (tab == std::string::npos) continue;
      rows[text.substr(0, tab)] = text.substr(tab + 1, text.find_last_not_of("\r\n") - tab);
    }
    ::pclose(pipe);
    return rows;
  }
  // The script's output and the nodes' error logs.
  std::string Log() const {
    std::string text;
    for (const char* name : {"/script.log", "/c/n1/error.log", "/c/n2/error.log"}) {
      std::ifstream in(dir_ + name);
      text += std::string(name) + ":\n" + std::string(std::istreambuf_iterator<char>(in), {});
    }
    return text;
  }

 private:
  std::string dir_;
};

TEST_F(DbServers, WithAGaleraClusterLosingTheNodeInUseCostsNoRow) {
  if (!std::filesystem::exists("/usr/lib/galera/libgalera_smm.so") ||
      std::system("command -v garbd >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "galera-4 and galera-arbitrator-4 are not installed";
  }
  GaleraCluster cluster;
  ASSERT_TRUE(cluster.Run("start")) << cluster.Log();
  std::string config = SiteConfig();
  const std::string one = std::string("mysqlDBHost: ") + MariaDbServer::kHost + "\n";
  config.replace(config.find(one), one.size(), "mysqlDBHost: 127.0.0.11,127.0.0.12\n");
  Daemon gateway(GatewayPath(), config);
  gateway.Start();
  ASSERT_TRUE(gateway.WaitStderr("msg=\"ami callback\"", 1, 20s)) << gateway.Stderr();

  std::map<std::string, std::string> want = {
      {"2401", "Unavailable"}, {"2402", "Idle"}, {"2403", "Idle"}, {"2404", "Idle"}};
  ASSERT_EQ(pbx_->Emit(StatusEvent("2401", "Unavailable")), 1u);
  EXPECT_TRUE(WaitUntil([&] { return cluster.Rows(1) == want && cluster.Rows(2) == want; }, 20s))
      << ::testing::PrintToString(cluster.Rows(2)) << gateway.Stderr();

  // The node gateway uses vanishes: the rows written there and those
  // written after, all on the other node.
  ASSERT_TRUE(cluster.Run("kill 1"));
  for (const auto& [exten, text] : std::vector<std::pair<std::string, std::string>>{
           {"2402", "Unavailable"}, {"2403", "Unavailable"}, {"2401", "Idle"}}) {
    ASSERT_EQ(pbx_->Emit(StatusEvent(exten, text)), 1u);
    want[exten] = text;
  }
  EXPECT_TRUE(WaitUntil([&] { return cluster.Rows(2) == want; }, 30s))
      << ::testing::PrintToString(cluster.Rows(2)) << gateway.Stderr();
  End(gateway);
}

}  // namespace
}  // namespace e2e
