// Peers that misbehave in ways that must never wedge, flood or end a
// daemon: the PBX sending garbage by the thousand, a standard output whose
// reader has gone, STC texts that would change an action, and (opted in)
// an STC that comes back after its link broke.
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include "tests/e2e/site_fixture.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Log lines per second of wall-clock time that hold `needle`.
std::map<std::string, size_t> PerSecond(const std::string& log, const std::string& needle) {
  static const std::regex time("time=\"([^\"]+)\"");
  std::map<std::string, size_t> per_second;
  size_t start = 0;
  for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = log.substr(start, end - start);
    std::smatch m;
    if (line.find(needle) != std::string::npos && std::regex_search(line, m, time)) {
      ++per_second[m[1]];
    }
  }
  return per_second;
}

using Hardening = SiteTest;

// Each garbage message gives a warning; thousands a second are cut to the
// rate, with one line a second that counts the rest.
TEST_F(Hardening, AFloodOfPbxGarbageIsLoggedAtASaneRate) {
  StartDaemons();
  SiteResources before = Now();
  const auto end = std::chrono::steady_clock::now() + 3s;
  size_t sent = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::string burst;
    for (int i = 0; i < 50; ++i) burst += "this line has no colon\r\n\r\nEvent: Bogus\r\n\r\n";
    ASSERT_EQ(pbx_->EmitRaw(burst), 2u);
    sent += 50;
    std::this_thread::sleep_for(10ms);
  }
  for (Daemon* d : {&gateway_, &bridgewatch_}) {
    ASSERT_TRUE(d->WaitStderr("similar lines left out")) << d->Stderr().substr(0, 4000);
  }
  ExpectReportPath();
  ExpectCommandPath();
  ExpectBridgewatchEvents();
  std::this_thread::sleep_for(1500ms);  // the last window's summary
  for (Daemon* d : {&gateway_, &bridgewatch_}) {
    const std::string err = d->Stderr();
    // A window of the limiter may straddle two wall-clock seconds.
    for (const auto& [second, lines] : PerSecond(err, "AMI skipped")) {
      EXPECT_LE(lines, 2u * (20 + 1)) << second;
    }
    EXPECT_LT(d->CountStderr("AMI skipped"), sent / 10) << "not cut";
    EXPECT_GE(d->CountStderr("similar lines left out"), 2u);
  }
  ExpectBack(before);
}

// With nobody reading standard output, every link diagnostic fails to be
// written, and both daemons go on as before.
TEST_F(Hardening, AStandardOutputNobodyReadsEndsNoDaemon) {
  gateway_.Start(/*stdout_unread=*/true);
  bridgewatch_.Start(/*stdout_unread=*/true);
  ASSERT_TRUE(stc_.WaitOutput("connected peer=192.168.17.14:")) << gateway_.Stderr();
  ASSERT_TRUE(console_.WaitOutput("connected peer=127.0.0.1:10201")) << bridgewatch_.Stderr();
  ASSERT_TRUE(gateway_.WaitStderr("msg=\"ami callback\"")) << gateway_.Stderr();
  ASSERT_TRUE(bridgewatch_.WaitStderr("msg=\"ami callback\"")) << bridgewatch_.Stderr();

  // "Received from server:" lines on both links.
  ExpectCommandPath();
  console_.Type("hello");
  ASSERT_TRUE(console_.WaitOutput("recv console-heartbeat", 2)) << console_.Output();
  ExpectReportPath();
  ExpectBridgewatchEvents();
  EXPECT_TRUE(gateway_.process().Running());
  EXPECT_TRUE(bridgewatch_.process().Running());
  // TearDown: SIGTERM ends both with "Exiting" and status 0.
}

// STC texts that would change what an action does: refused like a line
// break, with a Warn line, and the action stays unsent; the same command
// with a plain text goes out as before.
TEST_F(Hardening, StcTextsThatWouldChangeAnActionAreRefused) {
  StartDaemons();
  struct Case {
    const char* command;
    const char* refusal;  // the Warn line's message
    const char* plain;    // the same command with a plain text
    const char* header;   // what the plain one sends, in this header
    const char* value;
  } cases[] = {
      {"station 0 0 1 h,delay=99,count=0,evil=1.wav",
       "action refused: file name h,delay=99,count=0,evil=1.wav holds a comma",
       "station 0 0 1 hello.wav", "Variable", "count=1,filename=hello,delay=0"},
      {"special 3 2 x,delay=0.wav", "action refused: file name x,delay=0.wav holds a comma",
       "special 3 2 chime.wav", "Variable", "count=2,filename=chime,delay=3"},
      {"listen-in 2401&PJSIP/2402", "action refused: target 2401&PJSIP/2402 holds an &",
       "listen-in 2402", "Channel", "PJSIP/2402"},
      {"listen-in 2401,w", "action refused: target 2401,w holds a comma", "listen-in 2403", "Data",
       "PJSIP/PACU,q,E,B"},
      {"hangup PJSIP/2401-1&PJSIP/2402-2",
       "action refused: target PJSIP/2401-1&PJSIP/2402-2 holds an &", "hangup PJSIP/2401-1",
       "Channel", "PJSIP/2401-1"},
      {"redirect 2401,x", "action refused: target 2401,x holds a comma", "redirect SIP/2404-7",
       "Channel", "SIP/2404-7"},
  };
  for (const Case& c : cases) {
    const size_t before = pbx_->Actions().size();
    const size_t refusals = gateway_.CountStderr(c.refusal);
    stc_.Type(c.command);
    ASSERT_TRUE(
        gateway_.WaitStderr(std::string("level=warning msg=\"") + c.refusal + "\"", refusals + 1))
        << c.command << "\n"
        << gateway_.Stderr();
    // The plain command after it: once its action is there, nothing of the
    // refused one can still come.
    stc_.Type(c.plain);
    std::optional<pbxsim::ActionBlock> sent;
    ASSERT_TRUE(WaitUntil([&] {
      auto actions = pbx_->Actions();
      for (size_t i = before; i < actions.size(); ++i) {
        if (actions[i].Get(c.header) == c.value) sent = actions[i];
      }
      return sent.has_value();
    })) << c.plain;
    auto actions = pbx_->Actions();
    for (size_t i = before; i < actions.size(); ++i) {
      const std::string text = actions[i].MaskedText();
      EXPECT_THAT(text, Not(HasSubstr("evil"))) << c.command;
      EXPECT_THAT(text, Not(HasSubstr("&"))) << c.command;
      EXPECT_THAT(text, Not(HasSubstr(",x"))) << c.command;
      EXPECT_THAT(text, Not(HasSubstr("2401,w"))) << c.command;
    }
  }
}

// STC texts each in the shape it claims, or refused: the bytes of every
// action the PBX gets (its ActionID aside), and none from a refused text
// but what the command sends without it (listen-in hangs up the PACU
// group whatever its target).
TEST_F(Hardening, StcTextsPassOnlyInTheirOwnShape) {
  StartDaemons();
  using Lines = std::vector<std::string>;
  const Lines hangup_pacu = {"Action:hangup", "Channel:/^(PJ)?SIP\\/PACU-.*$/"};
  struct Case {
    std::string command;
    std::string refusal;         // the Warn line's message; "" when accepted
    std::vector<Lines> actions;  // what the PBX gets, in order
  } cases[] = {
      {"hangup 2401", "", {{"Action:hangup", "Channel:/^(PJ)?SIP\\/2401-.*$/"}}},
      {"hangup PACU", "", {hangup_pacu}},
      {"hangup DAHDI/1-1", "", {{"Action:hangup", "Channel:DAHDI/1-1"}}},
      {"hangup Local/2401@default-00000001;1",
       "",
       {{"Action:hangup", "Channel:Local/2401@default-00000001;1"}}},
      {"redirect SIP/2404-0000000a",
       "",
       {{"Action:Redirect", "Priority:1", "async:true", "Channel:SIP/2404-0000000a", "Exten:0300",
         "Context:default", "CallerID:redirect"}}},
      {"listen-in PJSIP/2401-00000001",
       "",
       {{"Action:Redirect", "Priority:1", "async:true", "Channel:PJSIP/2401-00000001", "Exten:2311",
         "Context:default", "CallerID:redirect"},
        hangup_pacu,
        {"Action:Originate", "Application:ChanSpy", "Async:true",
         "Channel:PJSIP/PJSIP/2401-00000001", "Data:PJSIP/PACU,q,E,B",
         "CallerID:PJSIP/2401-00000001"}}},
      {"station 0 0 1 announcements/de/station_3.wav",
       "",
       {{"Action:Originate", "Exten:000", "Context:broadcast-playfile", "Priority:1",
         "Channel:Local/0500", "CallerID:STN",
         "Variable:count=1,filename=announcements/de/station_3,delay=0"}}},
      // A URI after the endpoint, another endpoint after "@".
      {"listen-in 2401/sip:spy@203.0.113.5",
       "action refused: target 2401/sip:spy@203.0.113.5 holds a /",
       {hangup_pacu}},
      {"listen-in 0049301234567@trunk",
       "action refused: target 0049301234567@trunk holds an @",
       {hangup_pacu}},
      {"hangup PJSIP/2401/sip:spy@203.0.113.5",
       "action refused: target PJSIP/2401/sip:spy@203.0.113.5 holds a :",
       {}},
      {"hangup PJSIP/2401/2402", "action refused: target PJSIP/2401/2402 holds a second /", {}},
      {"redirect PJSIP/0049301234567@trunk",
       "action refused: target PJSIP/0049301234567@trunk holds an @",
       {}},
      // More files for Playback, and folders above the sounds.
      {"station 0 0 1 k&tt-monkeys.wav",
       "action refused: file name k&tt-monkeys.wav holds an &",
       {}},
      {"special 0 1 j&../../../../etc/passwd",
       "action refused: file name j&../../../../etc/passwd holds an &",
       {}},
      {"special 0 1 ../../etc/passwd",
       "action refused: file name ../../etc/passwd holds a .. path part",
       {}},
      {"special 0 1 /etc/passwd",
       "action refused: file name /etc/passwd holds an empty path part",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const size_t before = pbx_->Actions().size();
    const size_t refusals = c.refusal.empty() ? 0 : gateway_.CountStderr(c.refusal);
    // One command per read: the next is typed once this one was read.
    const size_t reads = gateway_.CountStdout("Received from server: ");
    stc_.Type(c.command);
    ASSERT_TRUE(gateway_.WaitStdout("Received from server: ", reads + 1)) << gateway_.Stdout();
    if (!c.refusal.empty()) {
      ASSERT_TRUE(gateway_.WaitStderr("level=warning msg=\"" + c.refusal + "\"", refusals + 1))
          << gateway_.Stderr();
    }
    // A last hang-up: once it is there, everything of the command is too.
    stc_.Type("hangup 2111");
    std::vector<pbxsim::ActionBlock> got;
    ASSERT_TRUE(WaitUntil([&] {
      auto all = pbx_->Actions();
      got.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
      return !got.empty() && got.back().Get("Channel") == "/^(PJ)?SIP\\/2111-.*$/";
    })) << gateway_.Stderr();
    got.pop_back();
    ASSERT_EQ(got.size(), c.actions.size());
    for (size_t i = 0; i < got.size(); ++i) {
      Lines lines = got[i].lines;
      std::erase_if(lines, [](const std::string& l) { return l.starts_with("ActionID:"); });
      EXPECT_EQ(lines, c.actions[i]) << i;
    }
  }
}

// The last heartbeat counter an STC got.
int LastBeat(const std::string& output) {
  static const std::regex beat("recv heartbeat counter=([0-9]+) ");
  int last = -1;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), beat);
       it != std::sregex_iterator(); ++it) {
    last = std::stoi((*it)[1]);
  }
  return last;
}

// Opted in: the STC goes away twice and comes back; each time gateway dials
// until it answers, logs the outage once and the recovery once, resends
// the unit's latest state, and runs the reader and the heartbeat on the new
// link, the counter going on.
TEST_F(Hardening, WithStcReconnectSecondsTheLinkComesBack) {
  // gateway alone, so the PBX's events go to one session.
  Daemon gateway(GatewayPath(), SiteConfig() + "stcReconnectSeconds: 1\n");
  gateway.Start();
  ASSERT_TRUE(stc_.WaitOutput("connected peer=192.168.17.14:")) << gateway.Stderr();
  ASSERT_TRUE(gateway.WaitStderr("msg=\"ami callback\"")) << gateway.Stderr();
  ASSERT_TRUE(stc_.WaitOutput("recv heartbeat counter=2 ")) << stc_.Output();
  const Resources before = Settled(gateway.pid());

  std::unique_ptr<StcSim> stc;
  int last = LastBeat(stc_.Output());
  ASSERT_TRUE(stc_.Quit());
  for (int outage = 1; outage <= 2; ++outage) {
    ASSERT_TRUE(gateway.WaitStdout("Error reading from server: EOF\n", outage)) << gateway.Stdout();
    // The break is told with how long the link was open, the first link,
    // dialled at start-up, included: it carried two heartbeats or more.
    ASSERT_TRUE(gateway.WaitStderr("msg=\"STC link broken after ", outage)) << gateway.Stderr();
    {
      static const std::regex broken("STC link broken after ([0-9.]+) s open");
      std::smatch m;
      const std::string err = gateway.Stderr();
      ASSERT_TRUE(std::regex_search(err, m, broken)) << err;
      EXPECT_GE(std::stod(m[1].str()), 3.9) << "the first link's age: " << m[0].str();
    }
    // Away for more than one redial period: one failed dial is logged.
    ASSERT_TRUE(gateway.WaitStderr("msg=\"STC link down, dialling again every 1 s: ", outage, 5s))
        << gateway.Stderr();
    // Reports while the link is down fail as on any broken link.
    const size_t failed = gateway.CountStdout("send msg err: ");
    ASSERT_EQ(pbx_->Emit(EventText(
                  {{"Event", "DialBegin"}, {"CallerIDNum", "2401"}, {"DestCallerIDNum", "2311"}})),
              1u);
    ASSERT_TRUE(gateway.WaitStdout("send msg err: ", failed + 1)) << gateway.Stdout();
    std::this_thread::sleep_for(1500ms);
    stc = std::make_unique<StcSim>(StcSim::Role::kStc);
    ASSERT_TRUE(stc->Ready()) << stc->Output();
    ASSERT_TRUE(stc->WaitOutput("connected peer=192.168.17.14:", 1, 5s)) << gateway.Stderr();
    ASSERT_TRUE(gateway.WaitStderr("msg=\"STC link up again: tcp ", outage)) << gateway.Stderr();
    ASSERT_TRUE(stc->WaitOutput("recv heartbeat counter=")) << stc->Output();
    const int first = LastBeat(stc->Output());
    EXPECT_GT(first, last) << "the counter goes on";
    EXPECT_LE(first, last + 2);
    // Commands and reports on the new link.
    const size_t hangups = pbx_->Actions().size();
    stc->Type("hangup 2404");
    EXPECT_TRUE(WaitUntil([&] { return pbx_->Actions().size() > hangups; })) << gateway.Stdout();
    ASSERT_EQ(pbx_->Emit(EventText(
                  {{"Event", "DialBegin"}, {"CallerIDNum", "2401"}, {"DestCallerIDNum", "2311"}})),
              1u);
    // The state reported while the link was down comes first, resent.
    EXPECT_TRUE(stc->WaitOutput(kDial2401, 2)) << stc->Output();
    EXPECT_EQ(stc->Count("recv alarm-status"), 2u) << "only the latest state resent";
    EXPECT_EQ(ToString(SettleTo(gateway.pid(), before)), ToString(before));
    ASSERT_TRUE(stc->WaitOutput("recv heartbeat counter=", 2));
    last = LastBeat(stc->Output());
    if (outage == 1) {
      ASSERT_TRUE(stc->Quit());
    }
  }
  EXPECT_EQ(gateway.CountStderr("STC link down"), 2u) << "one line per outage";
  EXPECT_EQ(gateway.CountStderr("STC link up again"), 2u);
  auto status = gateway.Terminate();
  ASSERT_TRUE(status);
  EXPECT_EQ(testproc::DescribeStatus(*status), "exit 0");
}

}  // namespace
}  // namespace e2e
