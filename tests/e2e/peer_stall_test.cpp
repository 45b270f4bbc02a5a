// A peer of gateway that stalls under load: the STC reading nothing (the
// simulator's "pause"), the database stopped by SIGSTOP. Both have the same
// shape: events flow at a steady rate while the peer is away, commands that
// need nothing of it keep reaching the PBX at once, the AMI session stays
// logged in, memory stays within the queues' bounds, and once the peer is
// back everything works again with threads and descriptors where they were.
//
// The stall lasts a few seconds here; E2E_STALL_SECONDS and E2E_STALL_RATE
// (events a second) make a longer run for the figures, for instance
//   E2E_STALL_SECONDS=60 E2E_STALL_RATE=1000 ctest -R PeerStall --verbose
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include "gateway/report/report_worker.h"
#include "tests/e2e/site_fixture.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

enum class Peer { kStc, kDatabase };

struct StallCase {
  const char* name;
  Peer peer;
  std::chrono::seconds stall;
  int events_per_second;
};

// The STC's stall at 1,000 frames a second outgrows gateway's send queue
// (1 MiB, about 9,500 alarm frames). The database's stall outlasts the client's 10 s read time-out,
// so that statements fail meanwhile.
const StallCase kCases[] = {
    {"StcStopsReading", Peer::kStc, std::chrono::seconds(12), 1000},
    {"DatabaseStopped", Peer::kDatabase, std::chrono::seconds(14), 500},
};

void PrintTo(const StallCase& c, std::ostream* os) {
  *os << c.name;
}

int EnvOr(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// What the daemons' queues may hold at most (1 MiB of STC frames, 4096
// reports; with a unit's newer state replacing its waiting one they hold
// far less), with room for the allocator's own rounding.
constexpr size_t kMemoryBoundKiB = 4 * 1024;
constexpr size_t kReportQueueEvents = gateway::report::ReportWorkerSettings{}.max_events;
// Under a sanitizer the process's memory is mostly the sanitizer's own
// (ASan keeps freed blocks in quarantine): nothing to measure ours by.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsOurs = false;
#else
constexpr bool kMemoryIsOurs = true;
#endif

// Everything gateway is sent meanwhile: PAIU 2401 to 2404 dialling ICP 2311
// in turn, each a frame for the STC after a lookup in the table.
class Load {
 public:
  Load(pbxsim::Server& pbx, int per_second) : pbx_(pbx), per_second_(per_second) {}
  ~Load() { Stop(); }

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t sent() const { return sent_; }

 private:
  void Run() {
    const auto period = std::chrono::nanoseconds(1'000'000'000 / per_second_);
    auto next = Clock::now();
    while (!stop_) {
      const std::string caller = "240" + std::to_string(1 + sent_ % 4);
      pbx_.Emit(EventText(
          {{"Event", "DialBegin"}, {"CallerIDNum", caller}, {"DestCallerIDNum", "2311"}}));
      ++sent_;
      next += period;
      std::this_thread::sleep_until(next);
    }
  }

  pbxsim::Server& pbx_;
  const int per_second_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

class PeerStall : public SiteTest, public ::testing::WithParamInterface<StallCase> {
 protected:
  // The STC's socket buffer is small, so that a pause fills it at once.
  PeerStall() : SiteTest({"--rcvbuf", "4096"}) {}

  // The send queue's loss lines: "full", or "behind" when it never filled.
  size_t SendQueueLines() {
    return gateway_.CountStdout("send queue full: ") + gateway_.CountStdout("send queue behind: ");
  }

  void Stall() {
    if (GetParam().peer == Peer::kStc) {
      stc_.Type("pause");
      ASSERT_TRUE(stc_.WaitOutput("paused\n"));
    } else {
      ASSERT_EQ(::kill(db_.pid(), SIGSTOP), 0);
    }
  }
  void Resume() {
    if (GetParam().peer == Peer::kStc) {
      stc_.Type("resume");
    } else {
      ::kill(db_.pid(), SIGCONT);
    }
  }
  void TearDown() override {
    if (GetParam().peer == Peer::kDatabase && db_.running()) ::kill(db_.pid(), SIGCONT);
    SiteTest::TearDown();
  }

  size_t ActionsWithChannel(const std::string& channel) const {
    size_t n = 0;
    for (const auto& a : pbx_->Actions()) n += a.Get("Channel") == channel;
    return n;
  }

  // A listen-in on a unit without a call: three actions one after the
  // other, each sent once the answer to the one before has been read. How
  // long until the last reaches the PBX, or nothing if it does not within
  // the action time-out.
  std::optional<milliseconds> ListenInRoundTrip() {
    const size_t before = ActionsWithChannel("PJSIP/2402");
    const auto start = Clock::now();
    stc_.Type("listen-in 2402");
    if (!WaitUntil([&] { return ActionsWithChannel("PJSIP/2402") > before; }, 10s)) {
      return std::nullopt;
    }
    return duration_cast<milliseconds>(Clock::now() - start);
  }

  // Status of 2403 in the table as gateway last wrote it.
  std::string Status2403() {
    return db_.Scalar("SELECT status FROM t_extension WHERE exten = '2403'").value_or("?");
  }
};

// The last lines of an output, for failure messages.
std::string Tail(const std::string& text, size_t lines = 15) {
  size_t at = text.size();
  for (size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n) {
    at = text.rfind('\n', at - 1);
  }
  return at == std::string::npos ? text : text.substr(at + 1);
}

size_t DatabaseConnections(pid_t pid) {
  return TcpConnectionsOf(pid, testsupport::MariaDbServer::kPort);
}

// How many AMI events the report queue dropped, by its "report queue full"
// lines.
size_t ReportQueueDrops(const std::string& log) {
  static const std::regex line("report queue full: ([0-9]+) AMI events dropped");
  size_t dropped = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    dropped += std::stoul((*it)[1].str());
  }
  return dropped;
}

TEST_P(PeerStall, TheAmiSideGoesOnAndAllWorksAgainAfterwards) {
  const StallCase& c = GetParam();
  const auto stall = std::chrono::seconds(EnvOr("E2E_STALL_SECONDS", int(c.stall.count())));
  const int rate = EnvOr("E2E_STALL_RATE", c.events_per_second);
  if (c.peer == Peer::kStc) {
    // This namespace's TCP send buffers keep their initial 16 KiB (they
    // would grow to 4 MiB), so that the STC's silence reaches gateway's own
    // queue within seconds rather than minutes.
    std::ofstream("/proc/sys/net/ipv4/tcp_wmem") << "4096 16384 16384\n";
  }
  StartDaemons();
  ExpectReportPath();
  ExpectCommandPath();
  ASSERT_TRUE(ListenInRoundTrip());
  SiteResources before = Now();
  const size_t before_db = DatabaseConnections(gateway_.pid());
  ASSERT_GE(before_db, 1u) << "the lookups went through no database connection";
  const size_t rss_before = RssKiB(gateway_.pid());
  const size_t callbacks = gateway_.CountStderr("msg=\"ami callback\"");

  Load load(*pbx_, rate);
  load.Start();
  std::this_thread::sleep_for(500ms);
  Stall();
  const auto stalled_at = Clock::now();

  // Meanwhile: commands that need no row reach the PBX at once, the STC's
  // stall leaves the table written, and memory stays bounded.
  milliseconds longest_round_trip{0};
  size_t rss_peak = rss_before;
  size_t hangups = ActionsWithChannel("/^(PJ)?SIP\\/2404-.*$/");
  int probe = 0;
  while (Clock::now() - stalled_at < stall) {
    auto round_trip = ListenInRoundTrip();
    ASSERT_TRUE(round_trip) << "a listen-in timed out during the stall\n"
                            << Tail(gateway_.Stderr()) << "\n-- gateway stdout:\n"
                            << Tail(gateway_.Stdout()) << "\n-- STC:\n"
                            << Tail(stc_.Output());
    longest_round_trip = std::max(longest_round_trip, *round_trip);
    stc_.Type("hangup 2404");
    EXPECT_TRUE(
        WaitUntil([&] { return ActionsWithChannel("/^(PJ)?SIP\\/2404-.*$/") > hangups; }, 2s));
    hangups = ActionsWithChannel("/^(PJ)?SIP\\/2404-.*$/");
    if (c.peer == Peer::kStc) {
      const char* status = ++probe % 2 ? "Unavailable" : "Idle";
      ASSERT_EQ(pbx_->Emit(EventText(
                    {{"Event", "ExtensionStatus"}, {"Exten", "2403"}, {"StatusText", status}})),
                2u);
      // Behind whatever the report queue holds; on a slow machine that can
      // be seconds of lookups. Still written while the STC is away.
      EXPECT_TRUE(WaitUntil([&] { return Status2403() == status; }, 10s)) << "row not written";
    }
    rss_peak = std::max(rss_peak, RssKiB(gateway_.pid()));
    EXPECT_EQ(pbx_->LoggedInSessions(), 2u);
    std::this_thread::sleep_for(300ms);
  }
  if (c.peer == Peer::kDatabase) {
    // Statements have failed after the client's time-out, each with its line.
    EXPECT_GT(gateway_.CountStderr("msg=\"get alarm exten err : "), 0u) << gateway_.Stderr();
  }

  const size_t frames_before = stc_.Count("recv alarm-status");
  const size_t sent_in_stall = load.sent();
  Resume();
  const auto resumed_at = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return stc_.Count("recv alarm-status") > frames_before; }, 30s));
  const auto back_after = duration_cast<milliseconds>(Clock::now() - resumed_at);
  load.Stop();

  // The queues drain: the last events' frames reach the STC.
  ExpectReportPath();
  ExpectCommandPath();
  EXPECT_EQ(stc_.Count("warn "), 0u) << "a frame arrived cut or mixed";
  // The frames surely offered to the link while the STC was away, each
  // charged 14 bytes and 96 of bookkeeping: not the events the report queue
  // dropped, nor those it may still have held at the end (on a slow machine
  // the lookups fall behind).
  const size_t held_back = ReportQueueDrops(gateway_.Stderr()) + kReportQueueEvents;
  const size_t offered = sent_in_stall > held_back ? (sent_in_stall - held_back) * (14 + 96) : 0;
  if (c.peer == Peer::kStc && offered > (1u << 20) * 3 / 2) {
    // Printed once the queue has stayed empty a moment after its last frame
    // went out. Behind, the queue kept one frame per unit: each unit of the
    // load skipped states and got its latest.
    EXPECT_TRUE(gateway_.WaitStdout("for 4 units and each got its latest"))
        << "no line for the stall\n"
        << gateway_.Stdout();
    EXPECT_EQ(SendQueueLines(), 1u) << "one line for the stall";
  } else {
    EXPECT_LE(SendQueueLines(), 1u) << gateway_.Stdout();
  }
  EXPECT_LE(
      gateway_.CountStderr("report queue full: ") + gateway_.CountStderr("report queue behind: "),
      1u);
  EXPECT_EQ(gateway_.CountStdout("send msg err:"), 0u);
  EXPECT_EQ(gateway_.CountStderr("Network Disconnect"), 0u) << "the AMI session was lost";
  EXPECT_EQ(gateway_.CountStderr("msg=\"ami callback\""), callbacks);
  if (kMemoryIsOurs) {
    EXPECT_LE(rss_peak - rss_before, kMemoryBoundKiB);
  }
  ExpectBridgewatchEvents();
  // The pool keeps idle what two tasks used at once while the report queue
  // drained after the stall (the command reader and the report worker): one
  // more connection, at most. Whether they meet is up to the machine's speed.
  Resources now = Settled(gateway_.pid());
  const size_t now_db = DatabaseConnections(gateway_.pid());
  EXPECT_EQ(now.threads, before.gateway.threads);
  EXPECT_THAT(now_db, ::testing::AllOf(::testing::Ge(before_db), ::testing::Le(before_db + 1)));
  EXPECT_EQ(now.fds - now_db, before.gateway.fds - before_db)
      << "other descriptors than the pool's";
  EXPECT_EQ(ToString(SettleTo(bridgewatch_.pid(), before.bridgewatch)),
            ToString(before.bridgewatch));

  std::cout << "[ figures  ] " << c.name << ": stall " << stall.count() << " s at " << rate
            << " events/s (" << load.sent() << " sent); longest listen-in round trip (three AMI "
            << "answers) " << longest_round_trip.count() << " ms; gateway RSS +"
            << rss_peak - rss_before << " KiB; first frame " << back_after.count()
            << " ms after the peer came back; " << SendQueueLines()
            << " loss line(s) on the STC link, "
            << gateway_.CountStderr("report queue full: ") +
                   gateway_.CountStderr("report queue behind: ")
            << " on the report queue; database connections " << before_db << " -> " << now_db
            << std::endl;
  const std::string out = gateway_.Stdout();
  if (auto at = out.find("send queue "); at != std::string::npos) {
    std::cout << "[ figures  ] " << out.substr(at, out.find('\n', at) - at) << std::endl;
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerStall, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
