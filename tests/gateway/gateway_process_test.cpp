// The real gateway program end to end, each case in a private network
// namespace of its own with everything it talks to started inside it: a
// MariaDB server, the PBX simulator, and an STC peer listening on
// 192.168.17.14:6090. Both paths are checked byte for byte at both peers:
// commands from the STC to the PBX and the table, events from the PBX to
// the table and the STC.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/stc/frame.h"
#include "pkg/net/tcp.h"
#include "pkg/net/test_support.h"
#include "tests/gateway/gateway_testing.h"
#include "tests/process/child_process.h"
#include "tests/support/mariadb_server.h"
#include "tools/pbxsim/control.h"
#include "tools/pbxsim/server.h"

namespace {

using namespace std::chrono_literals;
using HeaderMap = std::map<std::string, std::string>;
using Bytes = std::vector<uint8_t>;
using Rows = std::vector<testsupport::MariaDbServer::Row>;
using testsupport::MariaDbServer;

std::string Frame(const std::string& data_and_check) {
  return "7F 8E 9D 00 00 26 00 04 " + data_and_check + " FE";
}
const std::string kDial2401 = Frame("31 30 02 00 21");
const std::string kIdle2401 = Frame("31 30 01 00 22");
const std::string kConnect2401 = Frame("31 30 04 00 27");
const std::string kUnavailable2401 = Frame("31 30 00 00 23");
const std::string kFirstHeartbeat = "7F 8E 9D 02 01 21 00 04 01 00 00 00 27 FE";

// A command as the STC sends it.
Bytes StcFrame(uint8_t id, const Bytes& data) {
  stc::Protocol frame = stc::NewProtocol();
  frame.SourceID = 0x01;
  frame.DestinationID = 0x02;
  frame.MessageID = id;
  frame.DataLength = static_cast<uint16_t>(data.size());
  frame.Data = data;
  return frame.Encode();
}
Bytes WithText(Bytes head, std::string_view text) {
  head.insert(head.end(), text.begin(), text.end());
  return head;
}

// The STC: listens where gateway dials, takes its one connection, and tells
// heartbeats from alarm status frames (every frame is 14 bytes and goes out
// whole).
class StcSide {
 public:
  StcSide() {
    auto listening = netx::ListenTcp("192.168.17.14", 6090);
    if (listening) listener_ = std::move(*listening);
  }
  bool listening() const { return listener_.valid(); }

  bool Accept(std::chrono::milliseconds timeout = 20s) {
    pollfd p{.fd = listener_.get(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    auto conn = netx::Accept(listener_.get());
    if (!conn) return false;
    conn_ = std::move(*conn);
    return true;
  }

  void Send(const Bytes& bytes) {
    ASSERT_EQ(::send(conn_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // The next alarm status frame, as hex; heartbeats are kept aside.
  std::string NextReport(std::chrono::milliseconds timeout = 20s) {
    while (reports_.empty()) {
      if (auto failed = ReadOne(timeout)) return *failed;
    }
    std::string next = reports_.front();
    reports_.erase(reports_.begin());
    return next;
  }

  // Reads until n heartbeats have come; the reports read meanwhile wait
  // for NextReport.
  std::vector<std::string> Heartbeats(size_t n, std::chrono::milliseconds timeout = 20s) {
    while (heartbeats_.size() < n && !ReadOne(timeout)) {
    }
    return heartbeats_;
  }
  const std::vector<std::string>& reports() const { return reports_; }

 private:
  // One frame into its list; the error text when none came.
  std::optional<std::string> ReadOne(std::chrono::milliseconds timeout) {
    auto frame = netx::testing::ReadExactly(conn_.get(), 14, timeout);
    if (!frame) return frame.error().message();
    ((*frame)[5] == 0x21 ? heartbeats_ : reports_).push_back(netx::testing::Hex(*frame));
    return std::nullopt;
  }

  netx::Fd listener_;
  netx::Fd conn_;
  std::vector<std::string> heartbeats_;
  std::vector<std::string> reports_;
};

class GatewayProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::InPrivateNetns()) << "run inside scripts/in-netns.sh";
    auto db = db_.Start();
    ASSERT_TRUE(db) << db.error().message();
    pbxsim::Options options;
    options.port = 0;
    pbx_ = std::make_unique<pbxsim::Server>(options);
    ASSERT_TRUE(pbx_->Start());
    ASSERT_TRUE(stc_.listening());

    dir_.Write("configs/config.yaml",
               "asteriskAMIHost: 127.0.0.1\n"
               "asteriskAMIPort: " +
                   std::to_string(pbx_->port()) +
                   "\n"
                   "asteriskAMIUser: admin\n"
                   "asteriskAMISecret: s3cret\n"
                   "mysqlDBHost: 127.0.0.1\n"
                   "mysqlDBUser: gateway\n"
                   "mysqlDBSecret: gw-Secret-7\n"
                   "mysqlDBName: pbx\n"
                   "logInfoPath: logs/info.log\n"
                   "logErrorPath: logs/error.log\n");
    gateway_.emplace(testproc::Options{
        .argv = {testproc::BuildDir() + "/cmd/gateway/gateway"}, .cwd = dir_.path(), .env = {}});
    ASSERT_TRUE(stc_.Accept()) << gateway_->Stdout() << gateway_->Stderr();
    ASSERT_TRUE(gateway_->WaitForStderr("ami callback", 20s)) << gateway_->Stderr();
    ASSERT_TRUE(pbx_->WaitForLoggedIn(1, 10s));
  }

  void TearDown() override {
    if (!gateway_) return;
    gateway_->Signal(SIGTERM);
    auto status = gateway_->Wait(10s);
    ASSERT_TRUE(status) << "gateway did not stop: " << gateway_->Stderr();
    EXPECT_EQ(testproc::DescribeStatus(*status), "exit 0") << gateway_->Stderr();
  }

  // Sends a command and waits until the PBX has `actions` more actions;
  // returns those.
  std::vector<HeaderMap> Carry(const Bytes& bytes, size_t actions) {
    size_t before = pbx_->Actions().size();
    stc_.Send(bytes);
    EXPECT_TRUE(pbx_->WaitForActions(before + actions, 20000ms));
    auto all = pbx_->Actions();
    std::vector<HeaderMap> sent;
    for (size_t i = before; i < all.size(); ++i) sent.push_back(gwtest::Headers(all[i]));
    return sent;
  }

  Rows Sql(const std::string& query) {
    auto rows = db_.Sql(query);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : Rows{};
  }

  // The gateway's line of standard output for a command, raw bytes and all.
  static std::string Received(const Bytes& bytes) {
    return "Received from server: " + std::string(bytes.begin(), bytes.end()) + "\n";
  }

  MariaDbServer db_;
  std::unique_ptr<pbxsim::Server> pbx_;
  StcSide stc_;
  testproc::TempDir dir_;
  std::optional<testproc::ChildProcess> gateway_;
};

HeaderMap HangupOf(const std::string& exten) {
  return {{"Action", "hangup"}, {"Channel", "/^(PJ)?SIP\\/" + exten + "-.*$/"}};
}

TEST_F(GatewayProcessTest, CommandsReachThePbxAndTheTable) {
  const Bytes station = StcFrame(2, WithText({3, 5, 2, 16}, "station1.wav"));
  EXPECT_EQ(Carry(station, 1),
            (std::vector<HeaderMap>{{{"Action", "Originate"},
                                     {"Exten", "000"},
                                     {"Context", "broadcast-playfile"},
                                     {"Priority", "1"},
                                     {"Channel", "Local/0500"},
                                     {"CallerID", "STN"},
                                     {"Variable", "count=2,filename=station1,delay=5"}}}));
  EXPECT_EQ(Sql("SELECT exten, patype, special FROM t_extension WHERE patype <> '' OR special <> 0 "
                "ORDER BY exten"),
            (Rows{{"2111", "STN", "3"},
                  {"2121", "STN", "3"},
                  {"2131", "STN", "3"},
                  {"2141", "STN", "3"},
                  {"2151", "STN", "3"},
                  {"2161", "STN", "3"},
                  {"2171", "STN", "3"},
                  {"2181", "STN", "3"}}));

  const Bytes stop = StcFrame(7, {0, 0, 0, 0});
  std::vector<HeaderMap> hangups;
  for (const char* exten : {"2111", "2121", "2131", "2141", "2151", "2161", "2171", "2181"})
    hangups.push_back(HangupOf(exten));
  EXPECT_EQ(Carry(stop, 8), hangups);

  const Bytes hangup = StcFrame(10, WithText({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 4}, "2401"));
  EXPECT_EQ(Carry(hangup, 1), (std::vector<HeaderMap>{HangupOf("2401")}));
  // Commands run one after the other: the stop's update came before.
  EXPECT_THAT(Sql("SELECT exten FROM t_extension WHERE patype <> ''"), ::testing::IsEmpty());

  const Bytes reset = StcFrame(11, {});
  EXPECT_EQ(Carry(reset, 4).size(), 4u);

  // Every command was printed raw, as it came.
  ASSERT_TRUE(gateway_->WaitForStdout(Received(reset)));
  std::string out = gateway_->Stdout();
  for (const Bytes* command : {&station, &stop, &hangup, &reset}) {
    EXPECT_NE(out.find(Received(*command)), std::string::npos);
  }
  // Commands get no answer: the STC has seen nothing but heartbeats.
  auto heartbeats = stc_.Heartbeats(1);
  ASSERT_FALSE(heartbeats.empty());
  EXPECT_EQ(heartbeats.front(), kFirstHeartbeat);
  EXPECT_THAT(stc_.reports(), ::testing::IsEmpty());
}

TEST_F(GatewayProcessTest, PbxEventsReachTheTableAndTheStc) {
  pbx_->Emit("Event: DialBegin\nPrivilege: call,all\nCallerIDNum: 2401\nDestCallerIDNum: 2311\n");
  EXPECT_EQ(stc_.NextReport(), kDial2401);
  pbx_->Emit("Event: DialBegin\nCallerIDNum: 2311\nDestCallerIDNum: 2401\n");
  pbx_->Emit("Event: BridgeEnter\nCallerIDNum: 2401\n");
  EXPECT_EQ(stc_.NextReport(), kConnect2401);

  // The captured streams, through the simulator as the PBX sent them,
  // responses and list events of other sessions' actions included.
  const std::string fixtures = testsupport::SourceDir() + "/tests/fixtures/ami/";
  if (::access((fixtures + "04-call-2401-2311.events").c_str(), R_OK) != 0) {
    FAIL() << "fixture missing from tests/fixtures/ami";
  }
  pbxsim::Control control(*pbx_);
  auto no_more = [](std::string&) { return false; };
  Sql("UPDATE t_extension SET status = 'InUse' WHERE exten = '2401'");
  EXPECT_THAT(control.Execute("events " + fixtures + "04-call-2401-2311.events", no_more),
              ::testing::EndsWith("ok\n"));
  EXPECT_EQ(stc_.NextReport(), kDial2401);
  EXPECT_EQ(stc_.NextReport(), kIdle2401);
  EXPECT_EQ(stc_.NextReport(), kConnect2401);
  EXPECT_EQ(Sql("SELECT status FROM t_extension WHERE exten = '2401'"), (Rows{{"InUse"}}));

  EXPECT_THAT(control.Execute("events " + fixtures + "06-extensionstatus-2401.events", no_more),
              ::testing::EndsWith("ok\n"));
  for (const std::string& expected :
       {kUnavailable2401, kIdle2401, kIdle2401, kUnavailable2401, kIdle2401}) {
    EXPECT_EQ(stc_.NextReport(), expected);
  }
  EXPECT_EQ(Sql("SELECT status FROM t_extension WHERE exten = '2401'"), (Rows{{"Idle"}}));
}

// Lines of the info log file that hold `text`.
std::vector<std::string> LogLines(const testproc::TempDir& dir, const std::string& text) {
  std::vector<std::string> out;
  std::string all = dir.Read("logs/info.log");
  for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = all.substr(start, end - start);
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

TEST_F(GatewayProcessTest, StatementsFailWhileTheDatabaseIsDownAndWorkOnceItIsBack) {
  ASSERT_TRUE(db_.Stop());

  pbx_->Emit("Event: ExtensionStatus\nExten: 2401\nStatusText: Unavailable\n");
  ASSERT_TRUE(gateway_->WaitForStderr("get alarm exten err : ", 20s)) << gateway_->Stderr();
  size_t before = pbx_->Actions().size();
  stc_.Send(StcFrame(2, WithText({3, 5, 2, 16}, "station1.wav")));
  ASSERT_TRUE(gateway_->WaitForStderr("update special voice to exten err : ", 20s));
  // The special announcement plays without its table update.
  auto sent = Carry(StcFrame(5, WithText({1, 2, 13}, "special.wav")), 1);
  ASSERT_EQ(pbx_->Actions().size(), before + 1);
  EXPECT_EQ(sent[0]["CallerID"], "SPC");

  auto update = LogLines(dir_, "update extension status err : ");
  ASSERT_EQ(update.size(), 1u);
  EXPECT_THAT(update[0], ::testing::HasSubstr("appname="));
  auto lookup = LogLines(dir_, "get alarm exten err : ");
  ASSERT_EQ(lookup.size(), 1u);
  EXPECT_THAT(lookup[0], ::testing::Not(::testing::HasSubstr("appname=")));
  auto voice = LogLines(dir_, "update special voice to exten err : ");
  ASSERT_EQ(voice.size(), 2u);
  for (const auto& line : voice)
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("appname=")));

  ASSERT_TRUE(db_.Start());
  pbx_->Emit("Event: ExtensionStatus\nExten: 2401\nStatusText: Unavailable\n");
  EXPECT_EQ(stc_.NextReport(), kUnavailable2401);
  EXPECT_EQ(Sql("SELECT status FROM t_extension WHERE exten = '2401'"), (Rows{{"Unavailable"}}));
  sent = Carry(StcFrame(2, WithText({3, 5, 2, 16}, "station1.wav")), 1);
  EXPECT_EQ(sent[0]["CallerID"], "STN");
  EXPECT_EQ(Sql("SELECT DISTINCT patype, special FROM t_extension WHERE exten LIKE '21%'"),
            (Rows{{"STN", "3"}}));
}

}  // namespace
