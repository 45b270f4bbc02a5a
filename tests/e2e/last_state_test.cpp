// A burst of many states for the four alarm intercom units, each unit ending
// on one state of its own, while the database is stopped, while the STC
// reads nothing, and with both healthy: afterwards every row holds the
// status of its unit's last ExtensionStatus event, the last alarm status
// frame the STC got for each unit carries that unit's last state, and each
// unit's frames came in the order of its events.
#include <signal.h>

#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "tests/e2e/site_fixture.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

enum class Fault { kNone, kDatabaseStalled, kDatabaseDown, kStcNotReading };

struct BurstCase {
  const char* name;
  Fault fault;
  // How long the fault lasts after the burst.
  std::chrono::seconds hold;
};

const BurstCase kCases[] = {
    {"BothHealthy", Fault::kNone, std::chrono::seconds(0)},
    // SIGSTOP: the statement under way waits for the server.
    {"DatabaseStalled", Fault::kDatabaseStalled, std::chrono::seconds(8)},
    // Shut down: every statement fails at once, and is made again.
    {"DatabaseDown", Fault::kDatabaseDown, std::chrono::seconds(5)},
    {"StcNotReading", Fault::kStcNotReading, std::chrono::seconds(3)},
};

void PrintTo(const BurstCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr const char* kUnits[] = {"2401", "2402", "2403", "2404"};
constexpr int kRounds = 300;  // five events per unit each: 6,000 in all

// The burst as one stream of AMI events, and what each unit should end as.
struct Burst {
  std::string bytes;
  std::map<std::string, std::vector<std::string>> frames;  // by unit, as stcsim names them
  std::map<std::string, std::string> rows;                 // by unit

  void Add(const std::string& unit, std::vector<std::pair<std::string, std::string>> headers,
           const char* frame) {
    std::string text;
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    bytes += text + "\r\n";
    frames[unit].push_back(frame);
  }
  void Dial(const std::string& u) {
    Add(u, {{"Event", "DialBegin"}, {"CallerIDNum", u}, {"DestCallerIDNum", "2311"}}, "dial");
  }
  void Queue(const std::string& u) {
    Add(u, {{"Event", "QueueCallerJoin"}, {"CallerIDNum", u}}, "queue");
  }
  void Connect(const std::string& u) {
    Add(u, {{"Event", "BridgeEnter"}, {"CallerIDNum", u}}, "connect");
  }
  void End(const std::string& u) { Add(u, {{"Event", "DialEnd"}, {"CallerIDNum", u}}, "idle"); }
  void Status(const std::string& u, const std::string& text) {
    Add(u, {{"Event", "ExtensionStatus"}, {"Exten", u}, {"StatusText", text}},
        text == "Idle" ? "idle" : "unavailable");
    rows[u] = text;
  }
};

Burst MakeBurst() {
  Burst b;
  for (int round = 0; round < kRounds; ++round) {
    for (const std::string u : kUnits) {
      b.Dial(u);
      b.Queue(u);
      b.Connect(u);
      b.Status(u, round % 2 ? "Idle" : "Unavailable");
      b.End(u);
    }
  }
  // Each unit's own last state.
  b.Status("2401", "Idle");
  b.Status("2402", "Unavailable");
  b.Status("2403", "Unavailable");
  b.Dial("2403");
  b.Status("2404", "Idle");
  b.Connect("2404");
  return b;
}

// The alarm frames the STC got, by unit, in the order they came.
std::map<std::string, std::vector<std::string>> FramesByUnit(const std::string& output) {
  static const std::regex line("recv alarm-status digits=0([1-4]) status=([a-z]+) ");
  std::map<std::string, std::vector<std::string>> got;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line);
       it != std::sregex_iterator(); ++it) {
    got["240" + (*it)[1].str()].push_back((*it)[2].str());
  }
  return got;
}

// Whether `got` is `sent` with some states left out, the order kept.
bool InOrder(const std::vector<std::string>& got, const std::vector<std::string>& sent) {
  size_t at = 0;
  for (const std::string& g : got) {
    while (at < sent.size() && sent[at] != g) ++at;
    if (at == sent.size()) return false;
    ++at;
  }
  return true;
}

class LastState : public SiteTest, public ::testing::WithParamInterface<BurstCase> {
 protected:
  // The STC's socket buffer is small, so that a pause fills it at once.
  LastState() : SiteTest({"--rcvbuf", "4096"}) {}

  void TearDown() override {
    if (db_.running()) ::kill(db_.pid(), SIGCONT);
    SiteTest::TearDown();
  }

  std::map<std::string, std::string> Rows() {
    std::map<std::string, std::string> rows;
    for (const auto& row : db_.Sql("SELECT exten, status FROM t_extension WHERE exttype = 'PAIU'")
                               .value_or(std::vector<testsupport::MariaDbServer::Row>{})) {
      rows[row[0]] = row[1];
    }
    return rows;
  }
  std::map<std::string, std::string> LastFrames() {
    std::map<std::string, std::string> last;
    for (const auto& [unit, frames] : FramesByUnit(stc_.Output())) last[unit] = frames.back();
    return last;
  }
};

TEST_P(LastState, EveryRowAndEveryUnitsLastFrameHoldItsLastState) {
  const BurstCase& c = GetParam();
  if (c.fault == Fault::kStcNotReading) {
    // Small TCP send buffers, so that the STC's silence reaches gateway's
    // own queue at once.
    std::ofstream("/proc/sys/net/ipv4/tcp_wmem") << "4096 16384 16384\n";
  }
  StartDaemons();
  ExpectReportPath();
  ASSERT_TRUE(db_.Sql("UPDATE t_extension SET status = 'InUse' WHERE exttype = 'PAIU'"));
  const Burst burst = MakeBurst();
  const size_t frames_before = stc_.Count("recv alarm-status");

  if (c.fault == Fault::kDatabaseStalled) ASSERT_EQ(::kill(db_.pid(), SIGSTOP), 0);
  if (c.fault == Fault::kDatabaseDown) ASSERT_TRUE(db_.Stop());
  if (c.fault == Fault::kStcNotReading) {
    stc_.Type("pause");
    ASSERT_TRUE(stc_.WaitOutput("paused\n"));
  }
  ASSERT_EQ(pbx_->EmitRaw(burst.bytes), 2u);
  std::this_thread::sleep_for(c.hold);
  if (c.fault == Fault::kDatabaseStalled) ASSERT_EQ(::kill(db_.pid(), SIGCONT), 0);
  if (c.fault == Fault::kDatabaseDown) ASSERT_TRUE(db_.Start());
  if (c.fault == Fault::kStcNotReading) stc_.Type("resume");

  std::map<std::string, std::string> want_frames;
  for (const auto& [unit, frames] : burst.frames) want_frames[unit] = frames.back();
  EXPECT_TRUE(WaitUntil([&] { return Rows() == burst.rows && LastFrames() == want_frames; }, 60s))
      << "rows " << ::testing::PrintToString(Rows()) << "\nlast frames "
      << ::testing::PrintToString(LastFrames()) << "\n"
      << gateway_.Stderr().substr(0, 4000);
  EXPECT_EQ(Rows(), burst.rows);
  EXPECT_EQ(LastFrames(), want_frames);

  const auto got = FramesByUnit(stc_.Output());
  for (const std::string unit : kUnits) {
    auto frames = got.at(unit);
    // The frames of the report path's probe came before the burst.
    if (unit == "2401") frames.erase(frames.begin(), frames.begin() + frames_before);
    EXPECT_TRUE(InOrder(frames, burst.frames.at(unit))) << unit << " frames out of order";
  }
  EXPECT_EQ(stc_.Count("warn "), 0u) << "a frame arrived cut or mixed";
  if (c.fault != Fault::kNone) {
    // A backlog skips states, and says so once it has drained.
    EXPECT_TRUE(gateway_.WaitStderr("units had states skipped and each got its latest"))
        << gateway_.Stderr().substr(0, 4000);
  }
  if (c.fault == Fault::kDatabaseDown) {
    EXPECT_GT(gateway_.CountStderr("msg=\"get alarm exten err : "), 0u) << "no statement failed";
  }
  std::cout << "[ figures  ] " << c.name << ": " << burst.frames.size() * (kRounds * 5)
            << " events; " << stc_.Count("recv alarm-status") - frames_before
            << " alarm frames reached the STC" << std::endl;
  ExpectReportPath();
  ExpectCommandPath();
}

INSTANTIATE_TEST_SUITE_P(Faults, LastState, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
