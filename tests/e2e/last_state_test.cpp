// A burst of many states for the four alarm intercom units, each unit ending
// on one state of its own, while the database is stopped, while the STC
// reads nothing, and with both healthy: afterwards every row holds the
// status of its unit's last ExtensionStatus event, the last alarm status
// frame the STC got for each unit carries that unit's last state, and each
// unit's frames came in the order of its events. And bursts that fit, which
// arrive whole, and one over more extensions than the report queue holds.
#include <signal.h>

#include <fstream>
#include <functional>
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

// A site whose units' rows and last frames the test reads.
class UnitsSite : public SiteTest {
 protected:
  // The STC's socket buffer is small, so that a pause fills it at once.
  UnitsSite() : SiteTest({"--rcvbuf", "4096"}) {}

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

class LastState : public UnitsSite, public ::testing::WithParamInterface<BurstCase> {};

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
    // A backlog skips states, and says so once it has drained: over four
    // units nothing is dropped.
    EXPECT_TRUE(WaitUntil([&] {
      return (gateway_.Stderr() + gateway_.Stdout()).find("for 4 units and each got its latest") !=
             std::string::npos;
    })) << gateway_.Stderr().substr(0, 4000);
    EXPECT_EQ(gateway_.CountStderr("units lost a state"), 0u);
    EXPECT_EQ(gateway_.CountStdout("units lost a state"), 0u);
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

// Bursts of another shape through the report path and the send queue, with
// both peers healthy or the database stopped for a moment.
enum class Shape {
  // 300 DialEnd of two units, 30 every 0.45 s: far below what the path
  // makes, so no pressure: every event its own frame.
  kDialEndsThatFit,
  // The same pace with every kind of event and rows written: every frame in
  // order and every row.
  kStatesThatFit,
  // More extensions than the report queue holds (its bound) report while the
  // database is stopped, between the units' first and last states: the
  // units keep their latest, the others' drop is counted and an Error.
  kMoreKeysThanTheBound,
};

struct ShapeCase {
  const char* name;
  Shape shape;
};

const ShapeCase kShapes[] = {
    {"DialEndsThatFit", Shape::kDialEndsThatFit},
    {"StatesThatFit", Shape::kStatesThatFit},
    {"MoreKeysThanTheBound", Shape::kMoreKeysThanTheBound},
};

void PrintTo(const ShapeCase& c, std::ostream* os) {
  *os << c.name;
}

class BurstShape : public UnitsSite, public ::testing::WithParamInterface<ShapeCase> {};

// Bursts of 30 events every 0.45 s, `rounds` of them, each event made by
// `add` (which counts the events from 0).
void Paced(pbxsim::Server& pbx, int rounds, const std::function<void(Burst&, int)>& add) {
  int n = 0;
  for (int round = 0; round < rounds; ++round) {
    Burst part;
    for (int i = 0; i < 30; ++i) add(part, n++);
    ASSERT_EQ(pbx.EmitRaw(part.bytes), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
  }
}

TEST_P(BurstShape, EveryFrameAndRowIsRight) {
  const ShapeCase& c = GetParam();
  StartDaemons();
  ExpectReportPath();
  ASSERT_TRUE(db_.Sql("UPDATE t_extension SET status = 'InUse' WHERE exttype = 'PAIU'"));
  const size_t frames_before = stc_.Count("recv alarm-status");
  // What the units are sent, in order (frames, rows), built as it goes out.
  Burst sent;
  for (const std::string u : kUnits) sent.rows[u] = "InUse";
  auto record = [&](Burst& part, auto&& add) {
    add(part);
    add(sent);
  };
  switch (c.shape) {
    case Shape::kDialEndsThatFit:
      Paced(*pbx_, 10,
            [&](Burst& part, int n) { record(part, [&](Burst& b) { b.End(kUnits[n % 2]); }); });
      break;
    case Shape::kStatesThatFit:
      Paced(*pbx_, 10, [&](Burst& part, int n) {
        const std::string u = kUnits[n % 2];
        record(part, [&](Burst& b) {
          switch (n / 2 % 5) {
            case 0:
              return b.Dial(u);
            case 1:
              return b.Queue(u);
            case 2:
              return b.Connect(u);
            case 3:
              return b.Status(u, n % 4 ? "Idle" : "Unavailable");
            default:
              return b.End(u);
          }
        });
      });
      break;
    case Shape::kMoreKeysThanTheBound: {
      Burst part;
      for (const std::string u : kUnits) {
        record(part, [&](Burst& b) { b.Status(u, "Unavailable"); });
        record(part, [&](Burst& b) { b.Dial(u); });
      }
      // Extensions of no row and no unit: they ask for a row and a lookup.
      std::string others;
      constexpr int kOthers = 6000;
      for (int i = 0; i < kOthers; ++i) {
        others += "Event: ExtensionStatus\r\nExten: " + std::to_string(30000 + i) +
                  "\r\nStatusText: Idle\r\n\r\n";
      }
      Burst last;
      record(last, [&](Burst& b) { b.Status("2401", "Idle"); });
      record(last, [&](Burst& b) { b.Connect("2402"); });
      record(last, [&](Burst& b) { b.Status("2403", "Idle"); });
      record(last, [&](Burst& b) { b.End("2404"); });
      ASSERT_EQ(::kill(db_.pid(), SIGSTOP), 0);
      ASSERT_EQ(pbx_->EmitRaw(part.bytes + others + last.bytes), 2u);
      std::this_thread::sleep_for(std::chrono::seconds(2));
      ASSERT_EQ(::kill(db_.pid(), SIGCONT), 0);
      break;
    }
  }

  std::map<std::string, std::string> want_frames;
  for (const auto& [unit, frames] : sent.frames) want_frames[unit] = frames.back();
  auto last_frames = [&] {
    auto last = LastFrames();
    for (const std::string u : kUnits) {
      if (!sent.frames.contains(u)) last.erase(u);
    }
    return last;
  };
  EXPECT_TRUE(WaitUntil([&] { return Rows() == sent.rows && last_frames() == want_frames; }, 60s))
      << "rows " << ::testing::PrintToString(Rows()) << "\nlast frames "
      << ::testing::PrintToString(LastFrames()) << "\n"
      << gateway_.Stderr().substr(0, 4000);
  EXPECT_EQ(Rows(), sent.rows);
  auto got = FramesByUnit(stc_.Output());
  got["2401"].erase(got["2401"].begin(), got["2401"].begin() + frames_before);
  const size_t frames = stc_.Count("recv alarm-status") - frames_before;
  EXPECT_EQ(stc_.Count("warn "), 0u) << "a frame arrived cut or mixed";
  if (c.shape == Shape::kMoreKeysThanTheBound) {
    for (const auto& [unit, want] : sent.frames) {
      EXPECT_TRUE(InOrder(got[unit], want)) << unit << " frames out of order";
    }
    // Told once the queue has drained, with as many units as AMI events.
    static const std::regex line(
        "level=error msg=\"report queue full: ([0-9]+) AMI events dropped, ([0-9]+) units lost a "
        "state, [0-9]+ states skipped for [0-9]+ units and each got its latest\"");
    ASSERT_TRUE(WaitUntil([&] { return std::regex_search(gateway_.Stderr(), line); }))
        << gateway_.Stderr().substr(0, 4000);
    std::smatch m;
    const std::string err = gateway_.Stderr();
    ASSERT_TRUE(std::regex_search(err, m, line));
    EXPECT_GT(std::stoul(m[1].str()), 0u);
    EXPECT_EQ(m[1].str(), m[2].str()) << "each dropped event was its extension's only one";
  } else {
    // Nothing skipped: every event its own frame, in order.
    for (const auto& [unit, want] : sent.frames) EXPECT_EQ(got[unit], want) << unit;
    EXPECT_EQ(gateway_.CountStderr("report queue "), 0u) << gateway_.Stderr().substr(0, 4000);
    EXPECT_EQ(gateway_.CountStdout("send queue "), 0u) << gateway_.Stdout();
  }
  std::cout << "[ figures  ] " << c.name << ": " << frames << " alarm frames reached the STC"
            << std::endl;
  ExpectReportPath();
  ExpectCommandPath();
}

INSTANTIATE_TEST_SUITE_P(Bursts, BurstShape, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
