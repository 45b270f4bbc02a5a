// The STC's view after gateway's link or login comes back.
//
// A new STC link gets every unit's latest state, whatever became of the
// reports made while the old one was down (always on, with
// stcReconnectSeconds). With resyncOnStart, a gateway started in the middle
// of calls, and again after the PBX drops its session, asks the PBX for
// its current state: every unit's state at the STC and its row are right
// without a further event, and bridgewatch's bridge registry holds the
// bridges under way.
#include <cstdlib>
#include <map>
#include <regex>
#include <thread>

#include "tests/e2e/site_fixture.h"
#include "tests/operator/operator_site.h"

namespace e2e {
namespace {

// The last alarm status code the STC got for each unit, by its digits
// ("01" for 2401).
std::map<std::string, int> LastCodes(const std::string& output) {
  static const std::regex frame("recv alarm-status digits=([0-9]{2}) status=[a-z]+ code=([0-9])");
  std::map<std::string, int> last;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), frame);
       it != std::sregex_iterator(); ++it) {
    last[(*it)[1].str()] = std::stoi((*it)[2].str());
  }
  return last;
}

size_t Differing(const std::map<std::string, int>& got, const std::map<std::string, int>& want) {
  size_t wrong = 0;
  for (const auto& [unit, code] : want) {
    auto it = got.find(unit);
    wrong += it == got.end() || it->second != code;
  }
  return wrong;
}

// The seconds (stcsim --time) of the first line holding `first`, and of
// the last line holding `last`; negative when missing.
std::pair<double, double> Times(const std::string& output, std::string_view first,
                                std::string_view last) {
  double from = -1, to = -1;
  size_t start = 0;
  for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line(output.data() + start, end - start);
    const double at = std::atof(std::string(line.substr(0, line.find(' '))).c_str());
    if (from < 0 && line.find(first) != std::string_view::npos) from = at;
    if (line.find(last) != std::string_view::npos) to = at;
  }
  return {from, to};
}

class Resync : public SiteTest {
 protected:
  // The STC's lines carry their times.
  Resync() : SiteTest({"--time"}) {}

  std::map<std::string, std::string> Rows(const std::string& where = "exttype = 'PAIU'") {
    std::map<std::string, std::string> rows;
    for (const auto& row : db_.Sql("SELECT exten, status FROM t_extension WHERE " + where)
                               .value_or(std::vector<testsupport::MariaDbServer::Row>{})) {
      rows[row[0]] = row[1];
    }
    return rows;
  }

  // Ends a gateway the case started itself: status 0, "Exiting".
  static void End(Daemon& gateway) {
    auto status = gateway.Terminate();
    ASSERT_TRUE(status) << "still running after SIGTERM";
    EXPECT_EQ(testproc::DescribeStatus(*status), "exit 0") << gateway.Stderr();
  }

  size_t ActionsNamed(std::string_view name) const {
    size_t n = 0;
    for (const auto& a : pbx_->Actions()) n += a.Get("Action") == name;
    return n;
  }
};

// 200,000 events over the 100 units 2400 to 2499, as a PBX sends them when
// many units change at once; each unit ends on a state of its own.
struct Burst {
  static constexpr int kUnits = 100;
  static constexpr int kEvents = 200'000;
  std::vector<std::string> events;
  std::map<std::string, int> codes;  // each unit's last code, by digits

  Burst() {
    for (int i = 0; i < kEvents; ++i) {
      const int unit = i % kUnits;
      const int step = i / kUnits + unit;
      const std::string digits = std::to_string(unit / 10) + std::to_string(unit % 10);
      const std::string u = "24" + digits;
      switch (step % 5) {
        case 0:
          events.push_back("Event: DialBegin\r\nCallerIDNum: " + u +
                           "\r\nDestCallerIDNum: 2311\r\n\r\n");
          codes[digits] = 2;
          break;
        case 1:
          events.push_back("Event: QueueCallerJoin\r\nCallerIDNum: " + u + "\r\n\r\n");
          codes[digits] = 3;
          break;
        case 2:
          events.push_back("Event: BridgeEnter\r\nCallerIDNum: " + u + "\r\n\r\n");
          codes[digits] = 4;
          break;
        case 3: {
          const bool idle = (step / 5) % 2;
          events.push_back("Event: ExtensionStatus\r\nExten: " + u +
                           "\r\nContext: default\r\nStatus: 0\r\nStatusText: " +
                           (idle ? "Idle" : "Unavailable") + "\r\n\r\n");
          codes[digits] = idle ? 1 : 0;
          break;
        }
        default:
          events.push_back("Event: DialEnd\r\nCallerIDNum: " + u + "\r\n\r\n");
          codes[digits] = 1;
      }
    }
  }
  std::string Bytes(size_t from, size_t to) const {
    std::string bytes;
    for (size_t i = from; i < to; ++i) bytes += events[i];
    return bytes;
  }
};

// The units 2400 to 2499 as PAIU rows.
constexpr const char* kHundredUnits =
    "INSERT INTO t_extension (exten, exttype, devtype, status) SELECT CONCAT('24', LPAD(n, 2, "
    "'0')), 'PAIU', 'intercom', 'InUse' FROM (SELECT a.i * 10 + b.i AS n FROM (SELECT 0 i UNION "
    "SELECT 1 UNION SELECT 2 UNION SELECT 3 UNION SELECT 4 UNION SELECT 5 UNION SELECT 6 UNION "
    "SELECT 7 UNION SELECT 8 UNION SELECT 9) a, (SELECT 0 i UNION SELECT 1 UNION SELECT 2 UNION "
    "SELECT 3 UNION SELECT 4 UNION SELECT 5 UNION SELECT 6 UNION SELECT 7 UNION SELECT 8 UNION "
    "SELECT 9) b) units WHERE CONCAT('24', LPAD(n, 2, '0')) NOT IN (SELECT exten FROM "
    "t_extension)";

// Without resyncOnStart: the link drops while the burst's last 20,000
// events are still to come; the new link gets every unit's latest state.
TEST_F(Resync, ANewStcLinkGetsEveryUnitsLatestState) {
  ASSERT_TRUE(db_.Sql(kHundredUnits));
  Daemon gateway(GatewayPath(), SiteConfig() + "stcReconnectSeconds: 1\n");
  gateway.Start();
  ASSERT_TRUE(stc_.WaitOutput("connected peer=192.168.17.14:")) << gateway.Stderr();
  ASSERT_TRUE(gateway.WaitStderr("msg=\"ami callback\"")) << gateway.Stderr();
  const Burst burst;
  const size_t tail = 20'000;
  ASSERT_EQ(pbx_->EmitRaw(burst.Bytes(0, burst.events.size() - tail)), 1u);
  ASSERT_TRUE(stc_.Quit());
  ASSERT_EQ(pbx_->EmitRaw(burst.Bytes(burst.events.size() - tail, burst.events.size())), 1u);
  ASSERT_TRUE(gateway.WaitStderr("STC link broken after ")) << gateway.Stderr();

  StcSim stc(StcSim::Role::kStc);
  ASSERT_TRUE(stc.Ready()) << stc.Output();
  ASSERT_TRUE(stc.WaitOutput("connected peer=192.168.17.14:", 1, 5s)) << gateway.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return Differing(LastCodes(stc.Output()), burst.codes) == 0; }, 60s))
      << gateway.Stderr().substr(0, 4000);
  const size_t wrong = Differing(LastCodes(stc.Output()), burst.codes);
  EXPECT_EQ(wrong, 0u);
  EXPECT_TRUE(gateway.WaitStderr("STC link: resent the latest state of ")) << gateway.Stderr();
  std::cout << "[ figures  ] link dropped with " << tail << " of " << Burst::kEvents
            << " events to come: " << wrong << " of " << Burst::kUnits
            << " units' last frames on the new link wrong" << std::endl;
  EXPECT_EQ(stc.Count("warn "), 0u) << "a frame arrived cut or mixed";
  EXPECT_EQ(ActionsNamed("ExtensionStateList"), 0u) << "no resync without the key";
  End(gateway);
}

// Calls under way when gateway starts: 2401 talks to panel 2311, 2402
// waits in a queue, 2403 rings panel 2312, 2404 is unreachable, 2405 idle.
// The rows hold what an earlier gateway last wrote.
TEST_F(Resync, AGatewayStartedMidCallAndLoggedInAgainShowsThePbxsState) {
  ASSERT_TRUE(
      db_.Sql("INSERT INTO t_extension (exten, exttype, devtype, status) VALUES "
              "('2405', 'PAIU', 'intercom', 'Unavailable')"));
  pbx_->SetHints({{.exten = "2401"},
                  {.exten = "2402"},
                  {.exten = "2403"},
                  {.exten = "2404", .available = false},
                  {.exten = "2405"},
                  {.exten = "2311"}});
  pbx_->SetChannels({{.name = "PJSIP/2401-00000001",
                      .caller_id_num = "2401",
                      .connected_line_num = "2311",
                      .application_data = "PJSIP/2311",
                      .bridge_id = "b-1"},
                     {.name = "PJSIP/2311-00000002",
                      .caller_id_num = "2311",
                      .connected_line_num = "2401",
                      .application = "AppDial",
                      .bridge_id = "b-1"},
                     {.name = "PJSIP/2402-00000003",
                      .caller_id_num = "2402",
                      .application = "Queue",
                      .application_data = "alarm"},
                     {.name = "PJSIP/2403-00000004",
                      .caller_id_num = "2403",
                      .connected_line_num = "2403",
                      .application_data = "PJSIP/2312,30"}});
  const std::map<std::string, int> in_calls = {
      {"01", 4}, {"02", 3}, {"03", 2}, {"04", 0}, {"05", 1}};
  const std::map<std::string, std::string> rows_in_calls = {{"2401", "Idle"},
                                                            {"2402", "Idle"},
                                                            {"2403", "Idle"},
                                                            {"2404", "Unavailable"},
                                                            {"2405", "Idle"}};

  Daemon gateway(GatewayPath(), SiteConfig() + "resyncOnStart: true\n");
  gateway.Start();
  ASSERT_TRUE(stc_.WaitOutput("connected peer=192.168.17.14:")) << gateway.Stderr();
  EXPECT_TRUE(WaitUntil(
      [&] { return LastCodes(stc_.Output()) == in_calls && Rows() == rows_in_calls; }, 10s))
      << ::testing::PrintToString(LastCodes(stc_.Output())) << "\n"
      << ::testing::PrintToString(Rows()) << "\n"
      << gateway.Stderr();
  EXPECT_TRUE(gateway.WaitStderr("resync: 6 extension states and 4 channels from the PBX"))
      << gateway.Stderr();
  // The rows are written before each frame is sent: the last frame is the
  // moment both are right.
  const auto [linked, right] = Times(stc_.Output(), "connected peer=", "recv alarm-status");
  std::cout << "[ figures  ] started mid-call: the STC's view and the rows right "
            << static_cast<int>((right - linked) * 1000) << " ms after the new link" << std::endl;

  // The PBX restarts: its session drops, the calls end and 2404 comes back
  // while gateway is away. The next login brings the STC and rows up to date.
  pbx_->Drop();
  pbx_->SetChannels({});
  pbx_->SetHints({{.exten = "2401"},
                  {.exten = "2402"},
                  {.exten = "2403"},
                  {.exten = "2404"},
                  {.exten = "2405"}});
  ASSERT_TRUE(gateway.WaitStderr("msg=\"ami callback\"", 2, 15s)) << gateway.Stderr();
  const std::map<std::string, int> all_idle = {
      {"01", 1}, {"02", 1}, {"03", 1}, {"04", 1}, {"05", 1}};
  EXPECT_TRUE(WaitUntil([&] { return LastCodes(stc_.Output()) == all_idle; }, 10s))
      << ::testing::PrintToString(LastCodes(stc_.Output())) << gateway.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return Rows()["2404"] == "Idle"; })) << gateway.Stderr();
  EXPECT_EQ(ActionsNamed("ExtensionStateList"), 2u) << "one per login";
  const size_t dials = stc_.Count(kDial2401);
  ASSERT_EQ(pbx_->Emit(EventText(
                {{"Event", "DialBegin"}, {"CallerIDNum", "2401"}, {"DestCallerIDNum", "2311"}})),
            1u);
  EXPECT_TRUE(stc_.WaitOutput(kDial2401, dials + 1)) << stc_.Output();
  End(gateway);
}

// bridgewatch started during two bridged calls and a conference: with
// resyncOnStart its registry, as its metrics show, holds the two.
TEST_F(Resync, BridgewatchStartedMidCallKnowsTheBridgesUnderWay) {
  pbx_->SetChannels({{.name = "PJSIP/2401-00000001", .caller_id_num = "2401", .bridge_id = "b-1"},
                     {.name = "PJSIP/2311-00000002", .caller_id_num = "2311", .bridge_id = "b-1"},
                     {.name = "PJSIP/2402-00000003", .caller_id_num = "2402", .bridge_id = "b-2"},
                     {.name = "PJSIP/2312-00000004", .caller_id_num = "2312", .bridge_id = "b-2"}});
  constexpr uint16_t kMetrics = 9465;
  auto bridges = [&] {
    const std::string body = opsite::Body(opsite::HttpGet(kMetrics, "/metrics"));
    const size_t at = body.find("\nstcpbx_bridges ");
    return at == std::string::npos ? std::string("?")
                                   : body.substr(at + 16, body.find('\n', at + 1) - at - 16);
  };
  for (const bool resync : {false, true}) {
    Daemon bridgewatch(BridgewatchPath(),
                       SiteConfig() + "metricsListen: 127.0.0.1:" + std::to_string(kMetrics) +
                           "\n" + (resync ? "resyncOnStart: true\n" : ""));
    bridgewatch.Start();
    ASSERT_TRUE(bridgewatch.WaitStderr("msg=\"ami callback\"")) << bridgewatch.Stderr();
    if (resync) {
      EXPECT_TRUE(WaitUntil([&] { return bridges() == "2"; })) << bridges() << bridgewatch.Stderr();
      EXPECT_TRUE(bridgewatch.WaitStderr("resync: 2 bridges from the PBX; 2 applied"))
          << bridgewatch.Stderr();
    } else {
      EXPECT_TRUE(WaitUntil([&] { return bridges() == "0"; })) << bridges();
      EXPECT_EQ(ActionsNamed("BridgeList"), 0u) << "no resync without the key";
    }
    End(bridgewatch);
  }
}

}  // namespace
}  // namespace e2e
