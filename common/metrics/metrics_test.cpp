/*
 * Checks the metrics at three levels: parsing of the listen address, the families built from a
 * health::DaemonState, and the replies of a running Server over a real socket. The text checks put
 * a state into a known condition, take a snapshot with Read, turn it into families, serialize them
 * and search the result for whole samples. The server test and part of the pair test go through a
 * SiteCollector instead, which refers to the state rather than copying it, so the state is
 * declared first and destroyed last. Tests share only the constant kBuild; each one makes its own
 * state.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <set>

#include "common/health/status_text.h"
#include "common/metrics/collector.h"
#include "common/metrics/listen.h"
#include "common/metrics/server.h"
#include "pkg/net/tcp.h"

namespace metrics {
namespace {

// The five strings come back unchanged, in this order, as the version, commit, toolchain,
// build_date and features labels that TextShowsStatesAndCounts looks for.
const BuildInfo kBuild{"1.0.0", "abc1234-dirty", "g++ 12.2.0", "2026-12-30 10:11:12",
                       "metrics,systemd-notify,journal"};

TEST(ParseListenTest, TakesDottedHostAndPort) {
  // One row per input. A row with a host must parse to exactly that host and port; a row with
  // nullptr must fail, and its port is not looked at. Ports 0 and 65536 sit just outside the valid
  // range; 65536 would become 0 if it were narrowed to uint16_t before the range check.
  struct Case {
    const char* text;
    const char* host;  // nullptr: an error holding `error`
    uint16_t port;
    const char* error;
  } cases[] = {
      {"127.0.0.1:9464", "127.0.0.1", 9464, nullptr},
      {"0.0.0.0:1", "0.0.0.0", 1, nullptr},
      {"localhost:9464", nullptr, 0, "host must be a dotted IPv4 address"},
      {":9464", nullptr, 0, "host must be a dotted IPv4 address"},
      {"127.0.0.1", nullptr, 0, "want host:port"},
      {"127.0.0.1:0", nullptr, 0, "port must be a number from 1 to 65535"},
      {"127.0.0.1:65536", nullptr, 0, "port must be a number from 1 to 65535"},
      {"127.0.0.1:94x", nullptr, 0, "port must be a number from 1 to 65535"},
      {"127.0.0.1:", nullptr, 0, "port must be a number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    auto got = ParseListen(c.text);
    if (c.host != nullptr) {
      // ASSERT rather than EXPECT, because the next lines dereference the result, which holds no
      // address after an error.
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, c.port);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
      // rfind with position 0 can match only at the start, so 0 means the message begins with the
      // setting's name and the quoted input. For ":9464" that prefix is `metricsListen ":9464": `.
      EXPECT_EQ(got.error().message().rfind(fmt::format("metricsListen \"{}\": ", c.text), 0), 0u);
    }
  }
}

// Names follow Prometheus's rules: counters end in _total, a family's
// samples are its name, labels are snake case.
TEST(CollectorTest, NamesAndLabelsFollowTheConventions) {
  // regex_match has to cover the whole name, so a digit or capital anywhere fails it.
  // process_start_time_seconds is the one name allowed without the stcpbx_ prefix.
  std::regex name("stcpbx_[a-z_]+|process_start_time_seconds");
  std::regex label("[a-z_]+");
  for (Daemon d : {Daemon::kGateway, Daemon::kBridgewatch}) {
    health::DaemonState state;
    for (const auto& f : Families(state.Read(), d, kBuild)) {
      EXPECT_TRUE(std::regex_match(f.name, name)) << f.name;
      bool counter = f.type == prometheus::MetricType::Counter;
      bool total = f.name.ends_with("_total");
      // Compared both ways: a counter without _total fails, and so does a gauge that ends in it.
      EXPECT_EQ(counter, total) << f.name;
      EXPECT_FALSE(f.help.empty()) << f.name;
      // The state is fresh here, so a family must have samples even before anything has happened,
      // not first appear with its first event.
      EXPECT_FALSE(f.metric.empty()) << f.name;
      for (const auto& m : f.metric) {
        for (const auto& l : m.label) EXPECT_TRUE(std::regex_match(l.name, label)) << l.name;
      }
    }
  }
}

// The sets are compared for equality, so a new family fails this test until it is listed here,
// under `shared` or under its daemon. A family that shows up in the wrong daemon fails it too.
TEST(CollectorTest, EachDaemonShowsItsOwnFamilies) {
  health::DaemonState state;
  auto names = [&](Daemon d) {
    std::set<std::string> out;
    for (const auto& f : Families(state.Read(), d, kBuild)) out.insert(f.name);
    return out;
  };
  std::set<std::string> shared = {"stcpbx_link_up",
                                  "stcpbx_link_state",
                                  "stcpbx_stc_frames_sent_total",
                                  "stcpbx_stc_frames_failed_total",
                                  "stcpbx_ami_reconnects_total",
                                  "stcpbx_ami_action_timeouts_total",
                                  "stcpbx_log_write_failures_total",
                                  "stcpbx_ami_tls_certificate_expiry_timestamp_seconds",
                                  "stcpbx_build_info",
                                  "process_start_time_seconds"};
  std::set<std::string> gateway = shared, bridgewatch = shared;
  gateway.insert({"stcpbx_stc_commands_total", "stcpbx_alarm_reports_total",
                  "stcpbx_database_errors_total", "stcpbx_ami_actions_total",
                  "stcpbx_alarm_reports_failed_total", "stcpbx_stc_link_breaks_total",
                  "stcpbx_stc_link_flapping"});
  bridgewatch.insert("stcpbx_bridges");
  EXPECT_EQ(names(Daemon::kGateway), gateway);
  EXPECT_EQ(names(Daemon::kBridgewatch), bridgewatch);
}

// Drives a gateway state through one event of each kind and looks for the samples they must leave.
// Samples expected at 0, such as message_id 0x02 or the Redirect result "ok", show that known
// label values are written out before they first occur.
TEST(CollectorTest, TextShowsStatesAndCounts) {
  health::DaemonState state;
  state.SetStc(health::StcState::kBroken);
  state.SetAmi(health::AmiState::kRefused);
  state.DbResult(false);
  state.CommandReceived(0x0A);
  state.CommandReceived(0x30);
  state.AlarmReported("dial");
  state.FrameSent(health::FrameType::kHeartbeat);
  state.FrameFailed(health::FrameType::kAlarmStatus);
  state.ActionDone("Redirect", health::ActionResult::kError);
  // Given in lower case on purpose: the sample expected below is labelled "Hangup".
  state.ActionDone("hangup", health::ActionResult::kTimeout);
  state.ReportFailed(health::ReportFailure::kLinkDown);
  // The argument selects the `lived` label: one false gives long 1, two trues give short 2.
  state.StcLinkBroke(false);
  state.StcLinkBroke(true);
  state.StcLinkBroke(true);
  state.SetStcFlapping(true);
  std::string text = Serialize(Families(state.Read(), Daemon::kGateway, kBuild));
  for (const char* line : {
           "stcpbx_link_up{link=\"stc\"} 0",
           "stcpbx_link_up{link=\"database\"} 0",
           "stcpbx_link_state{link=\"stc\",state=\"broken\"} 1",
           "stcpbx_link_state{link=\"stc\",state=\"linked\"} 0",
           "stcpbx_link_state{link=\"ami\",state=\"refused\"} 1",
           "stcpbx_stc_commands_total{message_id=\"0x0A\"} 1",
           "stcpbx_stc_commands_total{message_id=\"0x02\"} 0",
           "stcpbx_stc_commands_total{message_id=\"0x30\"} 1",
           "stcpbx_alarm_reports_total{status=\"dial\"} 1",
           "stcpbx_stc_frames_sent_total{type=\"heartbeat\"} 1",
           "stcpbx_stc_frames_failed_total{type=\"alarm_status\"} 1",
           "stcpbx_database_errors_total 1",
           "stcpbx_stc_link_breaks_total{lived=\"short\"} 2",
           "stcpbx_stc_link_breaks_total{lived=\"long\"} 1",
           "stcpbx_stc_link_flapping 1",
           "stcpbx_ami_actions_total{action=\"Redirect\",result=\"error\"} 1",
           "stcpbx_ami_actions_total{action=\"Redirect\",result=\"ok\"} 0",
           "stcpbx_ami_actions_total{action=\"Hangup\",result=\"timeout\"} 1",
           "stcpbx_alarm_reports_failed_total{reason=\"link_down\"} 1",
           "stcpbx_alarm_reports_failed_total{reason=\"lookup_failed\"} 0",
           "stcpbx_build_info{daemon=\"gateway\",version=\"1.0.0\",commit=\"abc1234-dirty\","
           "toolchain=\"g++ 12.2.0\",build_date=\"2026-12-30 10:11:12\","
           "features=\"metrics,systemd-notify,journal\"} 1",
       }) {
    // The added newline pins the end of the value, so an expected 1 is not satisfied by 10 or 12.
    EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
  }
  // 0x30 was received and is counted, while its neighbour 0x31 was not and must have no sample at
  // all, unlike 0x02, which shows at 0.
  EXPECT_EQ(text.find("message_id=\"0x31\""), std::string::npos);
}

// The state a link's stcpbx_link_state shows (the sample at 1) is a word
// of the status line for that state, an underscore standing for a blank.
TEST(CollectorTest, StatesAreTheStatusLineWords) {
  using health::AmiState;
  using health::DbState;
  using health::StcState;
  // `set` is applied to a fresh state, so an empty lambda tests the initial state. The word
  // depends on the daemon as well: StcState::kBroken reads "broken" on the gateway's stc link but
  // "closed" on bridgewatch's console link.
  struct Case {
    Daemon daemon;
    const char* link;
    std::function<void(health::DaemonState&)> set;
    const char* word;
  } cases[] = {
      {Daemon::kGateway, "stc", [](auto&) {}, "connecting"},
      {Daemon::kGateway, "stc", [](auto& s) { s.SetStc(StcState::kLinked); }, "linked"},
      {Daemon::kGateway, "stc", [](auto& s) { s.SetStc(StcState::kBroken); }, "broken"},
      {Daemon::kBridgewatch, "console", [](auto&) {}, "connecting"},
      {Daemon::kBridgewatch, "console", [](auto& s) { s.SetStc(StcState::kLinked); }, "linked"},
      {Daemon::kBridgewatch, "console", [](auto& s) { s.SetStc(StcState::kBroken); }, "closed"},
      {Daemon::kGateway, "ami", [](auto&) {}, "connecting"},
      {Daemon::kGateway, "ami", [](auto& s) { s.AmiLoggedIn(); }, "logged_in"},
      {Daemon::kBridgewatch, "ami", [](auto& s) { s.AmiLost(); }, "disconnected"},
      {Daemon::kBridgewatch, "ami", [](auto& s) { s.SetAmi(AmiState::kRefused); }, "refused"},
      {Daemon::kGateway, "database", [](auto&) {}, "not_used"},
      {Daemon::kGateway, "database", [](auto& s) { s.DbResult(true); }, "ok"},
      {Daemon::kGateway, "database", [](auto& s) { s.DbResult(false); }, "failing"},
  };
  for (const auto& c : cases) {
    health::DaemonState state;
    c.set(state);
    const health::Snapshot snap = state.Read();
    std::string text = Serialize(Families(snap, c.daemon, kBuild));
    std::smatch m;
    // Captures the state label of this link's sample whose value is 1; the samples at 0 fail the
    // trailing "1\n". The braces are escaped because they are repetition operators in a regex.
    const std::regex on(std::string("stcpbx_link_state\\{link=\"") + c.link +
                        "\",state=\"([a-z_]+)\"\\} 1\n");
    // The match holds iterators into `text`, so `text` must stay unchanged and in scope until m[1]
    // has been read.
    ASSERT_TRUE(std::regex_search(text, m, on)) << c.link << "\n" << text;
    EXPECT_EQ(m[1].str(), c.word) << c.link;
    std::string words = m[1].str();
    // For example, "not_used" becomes "not used" before it is searched for in the status line.
    std::replace(words.begin(), words.end(), '_', ' ');
    const std::string line = c.daemon == Daemon::kGateway ? health::GatewayStatus(snap)
                                                          : health::BridgewatchStatus(snap);
    EXPECT_NE(line.find(words), std::string::npos) << c.link << " " << words << ": " << line;
  }
}

// The PBX certificate's end, in both daemons: 0 until a TLS handshake has
// shown one.
TEST(CollectorTest, TheCertificatesExpiryAfterATlsHandshake) {
  health::DaemonState state;
  // The leading newline ties the match to the start of a line, so the HELP and TYPE comment lines,
  // which also hold the name, cannot match.
  const std::string name = "\nstcpbx_ami_tls_certificate_expiry_timestamp_seconds ";
  for (Daemon d : {Daemon::kGateway, Daemon::kBridgewatch}) {
    std::string text = Serialize(Families(state.Read(), d, kBuild));
    EXPECT_NE(text.find(name + "0\n"), std::string::npos) << text;
  }
  // Set only after the loop above has seen 0 in both daemons. The value must come out as plain
  // digits, without an exponent or rounding.
  state.SetAmiTlsNotAfter(1'830'000'000);
  for (Daemon d : {Daemon::kGateway, Daemon::kBridgewatch}) {
    std::string text = Serialize(Families(state.Read(), d, kBuild));
    EXPECT_NE(text.find(name + "1830000000\n"), std::string::npos) << text;
  }
}

// Sends one HTTP/1.0 request and reads until the peer closes, which ends the reply because the
// server runs with keep-alive off. A failed connect or short write gives an empty string, which
// then fails the caller's search.
std::string Get(uint16_t port, const std::string& path) {
  auto fd = netx::DialTcp("127.0.0.1", port);
  if (!fd) return "";
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::write(fd->get(), req.data(), req.size()) != static_cast<ssize_t>(req.size())) return "";
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd->get(), buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

// A pair's node: its role as one of three, and when it took it; the
// families of a daemon without a pair hold none of it.
TEST(CollectorTest, PairRoleOnlyForAPairsNode) {
  // AddPairRole appends to the vector it is given, so starting from an empty one leaves only the
  // pair's families in the text.
  std::vector<prometheus::MetricFamily> families;
  AddPairRole(families, {"standby", 1799127400});
  std::string text = Serialize(families);
  EXPECT_NE(text.find("stcpbx_pair_role{role=\"active\"} 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("stcpbx_pair_role{role=\"standby\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("stcpbx_pair_role{role=\"unknown\"} 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("stcpbx_pair_role_changed_timestamp_seconds 1799127400\n"), std::string::npos)
      << text;
  health::DaemonState state;
  SiteCollector collector(state, Daemon::kGateway, kBuild);
  EXPECT_EQ(Serialize(collector.Collect()).find("stcpbx_pair"), std::string::npos);
  // The same collector gains the pair's families at its next Collect, since it reads the state
  // each time. A role file that cannot be read shows as "unknown" at 1 rather than dropping the
  // family.
  state.SetPairRoleFile("/nonexistent/role");
  EXPECT_NE(Serialize(collector.Collect()).find("stcpbx_pair_role{role=\"unknown\"} 1\n"),
            std::string::npos);
}

TEST(ServerTest, ServesTheSiteAndRefusesABusyAddress) {
  health::DaemonState state;
  state.SetBridges(12);
  auto collector = std::make_shared<SiteCollector>(state, Daemon::kBridgewatch, kBuild);
  // Port 0 lets the kernel pick a free port, so parallel runs do not collide; port() then tells
  // which one it was.
  auto server = Server::Start({"127.0.0.1", 0}, collector);
  ASSERT_TRUE(server) << server.error().message();
  int port = (*server)->port();
  ASSERT_GT(port, 0);
  std::string reply = Get(static_cast<uint16_t>(port), "/metrics");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_NE(reply.find("\nstcpbx_bridges 12\n"), std::string::npos) << reply;
  // Changed while the server runs: the second scrape must show 13, which proves that the reply is
  // built per request and not kept from the first.
  state.SetBridges(13);
  EXPECT_NE(Get(static_cast<uint16_t>(port), "/metrics").find("\nstcpbx_bridges 13\n"),
            std::string::npos);

  // The first server still holds the port, so this bind must fail and come back as an error
  // result, not as an exception from the HTTP library.
  auto second = Server::Start({"127.0.0.1", static_cast<uint16_t>(port)}, collector);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message().rfind(fmt::format("metrics listener 127.0.0.1:{}: ", port), 0),
            0u)
      << second.error().message();
}

}  // namespace
}  // namespace metrics
