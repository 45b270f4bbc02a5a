// stcreplay show on captures written at test time: reassembly (a capture
// that begins inside a connection, a retransmission, segments out of
// order, a frame split in two), pcap and pcapng, secrets masked, and the
// one-line errors of captures it cannot read.
#include <gtest/gtest.h>
#include <tins/tins.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "tests/env/temp_dir.h"
#include "tests/process/child_process.h"
#include "tests/replay/packets.h"

namespace {

using replaytest::Segment;
using testenv::TempDir;

// The peer's port decides how a connection is read: 5038 as AMI and 6090 as STC, unless options
// say otherwise. The daemons' own ports are free choices.
constexpr char kDaemon[] = "127.0.0.1:40001";
constexpr char kPbx[] = "127.0.0.1:5038";
constexpr char kGateway[] = "192.168.17.14:38000";
constexpr char kStc[] = "192.168.17.14:6090";

const std::string kBooted = "Event: FullyBooted\r\nStatus: Fully Booted\r\n\r\n";
// The login is split inside the word Secret, so neither segment holds the whole field name.
// Masking can only work on the joined message, which is what the tests check with it.
const std::string kLoginA = "Action: Login\r\nUsername: admin\r\nSec";
const std::string kLoginB = "ret: hunter2-Secret\r\nActionID: 7\r\n\r\n";
const std::string kAccepted =
    "Response: Success\r\nActionID: 7\r\nMessage: Authentication accepted\r\n\r\n";
// The length is passed because the bytes hold NULs: without it the string would end before the
// first one, after 6 of the 14 bytes.
const std::string kHeartbeat =
    std::string("\x7F\x8E\x9D\x02\x01\x21\x00\x04\x01\x00\x00\x00\x27\xFE", 14);
const std::string kAnnStop =
    std::string("\x7F\x8E\x9D\x01\x02\x07\x00\x04\x00\x00\x00\x00\x00\xFE", 14);

// Sequence numbers have to add up, or the reader sees gaps. kLoginA is 35 bytes, so kLoginB starts
// at 500 + 35 = 535. A SYN takes one number, so gateway's data starts at 101; the heartbeat's
// second part follows 6 bytes later at 107 and ends at 115, the number the STC then acknowledges.
// The tests use these segments by position and count, so a change here reaches them too.
std::vector<Segment> Conversation() {
  using Tins::TCP;
  const uint32_t login = 500, booted = 1000;
  return {
      // The capture begins inside the AMI connection, the PBX speaking.
      {0.10, kPbx, kDaemon, booted, login, TCP::PSH, kBooted},
      {0.20, kDaemon, kPbx, login, booted, TCP::PSH, kLoginA},
      {0.21, kDaemon, kPbx, login + uint32_t(kLoginA.size()), booted, TCP::PSH, kLoginB},
      {0.22, kDaemon, kPbx, login, booted, TCP::PSH, kLoginA},  // retransmitted
      {0.30, kPbx, kDaemon, booted + uint32_t(kBooted.size()), login + 70, TCP::PSH, kAccepted},
      // The STC connection from its handshake; gateway's heartbeat arrives
      // in two segments, the second first.
      {1.00, kGateway, kStc, 100, 0, TCP::SYN, ""},
      {1.00, kStc, kGateway, 900, 101, TCP::SYN, ""},
      {1.00, kGateway, kStc, 101, 901, 0, ""},
      {2.00, kGateway, kStc, 107, 901, TCP::PSH, kHeartbeat.substr(6)},
      {2.01, kGateway, kStc, 101, 901, TCP::PSH, kHeartbeat.substr(0, 6)},
      {2.50, kStc, kGateway, 901, 115, TCP::PSH, kAnnStop},
  };
}

// Times count from the first packet, at 0.10, and a message carries the time of the segment that
// completed it: the login 0.21 - 0.10 = 0.110, and the heartbeat 2.01 - 0.10 = 1.910, although its
// second part came at 2.00. The retransmission at 0.22 adds no line.
const char kShown[] =
    "stream #1 AMI daemon 127.0.0.1:40001 peer 127.0.0.1:5038 (began before the capture) user "
    "admin, a daemon's\n"
    "stream #2 STC daemon 192.168.17.14:38000 peer 192.168.17.14:6090\n"
    "     0.000 #1 AMI PBX->127.0.0.1:40001 Event FullyBooted Status=\"Fully Booted\"\n"
    "     0.110 #1 AMI 127.0.0.1:40001->PBX Action Login Username=admin Secret=******** "
    "ActionID=7\n"
    "     0.200 #1 AMI PBX->127.0.0.1:40001 Response Success ActionID=7 Message=\"Authentication "
    "accepted\"\n"
    "     1.910 #2 STC 192.168.17.14:38000->STC heartbeat counter=1 "
    "bytes=7F8E9D02012100040100000027FE\n"
    "     2.400 #2 STC STC->192.168.17.14:38000 ann-stop src=1 dst=2 id=0x07 len=4 data=00000000 "
    "check=0x00 bytes=7F8E9D01020700040000000000FE\n";

// What one run of the tool left behind. status is -1 when the tool was killed by a signal or
// didn't end in time, so it can't be mistaken for an exit status.
struct Result {
  int status;
  std::string out, err;
};

// Runs the real program and waits for it before reading its output. The path goes in as a plain
// argument, so the manual page test can pass --help in its place.
Result Show(const std::string& path, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{STCREPLAY_PATH, "show", path};
  argv.insert(argv.end(), extra.begin(), extra.end());
  testproc::Options options;
  options.argv = argv;
  testproc::ChildProcess child(options);
  auto status = child.Wait(std::chrono::seconds(20));
  // EXPECT, not ASSERT: ASSERT_ returns from the function without a value, which one returning a
  // Result doesn't allow. After a timeout the code therefore goes on, and the return line has to
  // cope with an empty status.
  EXPECT_TRUE(status.has_value());
  return {status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, child.Stdout(), child.Stderr()};
}

TEST(CaptureShow, ReassemblesBothFileFormats) {
  TempDir dir;
  // One listing serves all three files, so the link layer and the file format must leave no trace
  // in the output. The empty stderr also shows that a retransmission and segments out of order are
  // no reason for a warning.
  for (const auto& [name, bytes] :
       {std::pair{"a.pcap", replaytest::Pcap(Conversation())},
        std::pair{"a.pcapng", replaytest::Pcapng(Conversation())},
        std::pair{"a-sll2.pcap", replaytest::PcapSll2(Conversation())}}) {
    SCOPED_TRACE(name);
    Result run = Show(dir.Write(name, bytes));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kShown);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.find("hunter2"), std::string::npos);
  }
}

TEST(CaptureShow, ThePageHoldsEveryMessageAndNoSecret) {
  TempDir dir;
  Result run =
      Show(dir.Write("a.pcap", replaytest::Pcap(Conversation())), {"--html", dir / "a.html"});
  EXPECT_EQ(run.status, 0);
  const std::string page = testenv::ReadFile(dir / "a.html");
  EXPECT_EQ(page.find("hunter2"), std::string::npos);
  // One item a line, each [time, lane, run, diff, title, fields, bytes].
  const size_t from = page.find("\"items\":[[");
  ASSERT_NE(from, std::string::npos);
  // Cuts out the array up to the brackets that close its last item. Items are parted by line ends,
  // so five items hold four of them, hence the + 1 below.
  const std::string items = page.substr(from, page.find("]]}", from) - from);
  EXPECT_EQ(std::count(items.begin(), items.end(), '\n') + 1, 5);  // the five messages shown
  // The field's name stays on the page and only its value is replaced, so a reader can still see
  // that a secret was sent.
  for (const char* text : {"\"Action Login\"", "\"Secret\"", "\"********\""}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
}

TEST(CaptureShow, ControlBytesNeverReachTheTerminal) {
  TempDir dir;
  // ESC [2J clears a terminal's screen and ESC ]0; sets its window title, so printing the captured
  // bytes raw would let them drive the terminal. One sits in the event name and one in a field
  // value, because both are printed.
  const std::string event = "Event: Odd\x1b[2J\r\nCallerIDName: x\x1b]0;owned\x07\r\n\r\n";
  std::vector<Segment> segments{{0.1, kPbx, kDaemon, 1000, 500, Tins::TCP::PSH, event}};
  Result run = Show(dir.Write("esc.pcap", replaytest::Pcap(segments)));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Event Odd\\x1B[2J CallerIDName=\"x\\x1B]0;owned\\x07\""),
            std::string::npos)
      << run.out;
}

TEST(CaptureShow, PortsAreOptions) {
  TempDir dir;
  Result run = Show(dir.Write("a.pcap", replaytest::Pcap(Conversation())),
                    {"--ami-port", "5039", "--stc-port", "5038"});
  EXPECT_EQ(run.status, 0);
  // The connection to 5038 is now the STC's: its text bytes are no frames.
  EXPECT_NE(run.out.find("stream #1 STC daemon 127.0.0.1:40001 peer 127.0.0.1:5038"),
            std::string::npos)
      << run.out;
  // The other connection goes to port 6090, which neither option names any more. It is left out
  // altogether, so there is no second stream.
  EXPECT_EQ(run.out.find("#2"), std::string::npos) << run.out;
}

TEST(CaptureShow, CutInsideTheLastPacketWarnsOnce) {
  TempDir dir;
  for (const auto& [name, bytes] : {std::pair{"cut.pcap", replaytest::Pcap(Conversation())},
                                    std::pair{"cut.pcapng", replaytest::Pcapng(Conversation())}}) {
    SCOPED_TRACE(name);
    // Nine bytes reach into the last frame in both formats: in the pcap they are all frame bytes,
    // in the pcapng the frame's last 5 and the 4 of the block's closing length. Ten of the eleven
    // packets stay whole, the number the warning gives.
    Result run = Show(dir.Write(name, bytes.substr(0, bytes.size() - 9)));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err,
              "stcreplay: warning: the capture is cut inside its last packet; read up to the cut "
              "(10 packets)\n");
    std::string expected = kShown;
    // The cut packet carried ann-stop, the listing's last line, so everything before that line
    // must still be there unchanged. A cut at the end is a warning with status 0, not an error.
    expected.erase(expected.rfind("     2.400"));  // the frame that was cut off
    EXPECT_EQ(run.out, expected);
  }
}

// A segment the capture missed: the gap is listed and warned of, what it
// cut is dropped, and reading goes on at the next message in that direction.
TEST(CaptureShow, AGapTheCaptureMissedIsMarkedAndReadOn) {
  TempDir dir;
  {
    auto segments = Conversation();
    // Index 9 counts from the top of Conversation(), so segments added before it move it. What
    // remains of the heartbeat starts at 107 where 101 is due: 6 bytes missing, noticed at 2.00 -
    // 0.10 = 1.900.
    segments.erase(segments.begin() + 9);  // the heartbeat's first part
    Result run = Show(dir.Write("gap.pcap", replaytest::Pcap(segments)));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(
        run.err,
        "stcreplay: warning: stream 2: 6 bytes the capture missed at 1.900 (from the daemon); "
        "read on from the next message\n");
    EXPECT_NE(run.out.find("     1.900 #2 STC 192.168.17.14:38000->STC GAP: 6 bytes the capture "
                           "missed; read on from the next message\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("heartbeat"), std::string::npos) << run.out;
    // ann-stop travels the other way, so a gap in the daemon's direction must not cost it.
    EXPECT_NE(run.out.find("ann-stop"), std::string::npos) << run.out;
  }
  {
    // Three events in three segments, the middle one lost, which the
    // daemon acknowledges with its next action.
    using Tins::TCP;
    // The cuts fall inside messages. e1 ends in the middle of DialEnd, e2 holds the rest of it and
    // most of Hangup, and e3 opens with the blank line that ends Hangup. Joining e1 and e3 across
    // the gap would make up a Dial event nobody sent.
    const std::string e1 = "Event: DialBegin\r\nCallerIDNum: 2401\r\n\r\nEvent: Dial";
    const std::string e2 = "End\r\nCallerIDNum: 2401\r\n\r\nEvent: Hangup\r\nCause: 16\r\n";
    const std::string e3 = "\r\nEvent: ExtensionStatus\r\nExten: 2401\r\n\r\n";
    const std::string ping = "Action: Ping\r\nActionID: 9\r\n\r\n";
    const uint32_t p = 1000, d = 500;
    // e2 is never sent here, only counted in the numbers: e3 starts 52 bytes, the size of e2,
    // after e1 ends. The ping's acknowledgement covers e3's end, so the daemon did receive those
    // bytes and the capture alone lacks them.
    std::vector<Segment> segments = {
        {0.10, kPbx, kDaemon, p, d, TCP::PSH, kBooted},
        {1.00, kPbx, kDaemon, p + uint32_t(kBooted.size()), d, TCP::PSH, e1},
        {1.01, kPbx, kDaemon, p + uint32_t(kBooted.size() + e1.size() + e2.size()), d, TCP::PSH,
         e3},
        {1.02, kDaemon, kPbx, d, p + uint32_t(kBooted.size() + e1.size() + e2.size() + e3.size()),
         TCP::PSH, ping},
    };
    Result run = Show(dir.Write("ami-gap.pcap", replaytest::Pcap(segments)));
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.err.find("stream 1: " + std::to_string(e2.size()) +
                           " bytes the capture missed at 0.910 (to the daemon)"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("Event DialBegin CallerIDNum=2401\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("PBX->127.0.0.1:40001 GAP: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Event ExtensionStatus Exten=2401\n"), std::string::npos)
        << run.out << run.err;
    // The ping shows that the daemon's direction is read on as usual while the PBX's has a gap.
    EXPECT_NE(run.out.find("Action Ping ActionID=9\n"), std::string::npos) << run.out;
    // Neither the cut event nor a message made of its pieces.
    EXPECT_EQ(run.out.find("Hangup"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Dial\n"), std::string::npos) << run.out;
  }
}

// What a message is, and what the connection is: an OriginateResponse is
// an event although it carries Response:, and a web client on the AMI
// port gets a warning, an AMI connection none.
TEST(CaptureShow, MessagesAndConnectionsAreWhatTheySay) {
  using Tins::TCP;
  const std::string greeting = "Asterisk Call Manager/9.0.0\r\n";
  const std::string failed =
      "Event: OriginateResponse\r\nResponse: Failure\r\nChannel: PJSIP/2401\r\n"
      "Application: ChanSpy\r\nReason: 0\r\n\r\n";
  const std::string get = "GET / HTTP/1.1\r\nHost: pbx\r\n\r\n";
  const std::string answer = "HTTP/1.1 400 Bad Request\r\n\r\n";
  // Both connections begin with their handshakes, so a greeting is due from the peer. The first
  // gets it; the web client's gets an HTTP answer instead. Conversation() has no greeting either,
  // but there the connection began before the capture, and the tests above expect no warning.
  std::vector<Segment> segments = {
      {0.0, kDaemon, kPbx, 100, 0, TCP::SYN, ""},
      {0.0, kPbx, kDaemon, 500, 101, TCP::SYN, ""},
      {0.1, kPbx, kDaemon, 501, 101, TCP::PSH, greeting},
      {0.2, kPbx, kDaemon, 501 + uint32_t(greeting.size()), 101, TCP::PSH, failed},
      {1.0, "127.0.0.1:40009", kPbx, 100, 0, TCP::SYN, ""},
      {1.0, kPbx, "127.0.0.1:40009", 700, 101, TCP::SYN, ""},
      {1.1, "127.0.0.1:40009", kPbx, 101, 701, TCP::PSH, get},
      {1.2, kPbx, "127.0.0.1:40009", 701, 101 + uint32_t(get.size()), TCP::PSH, answer},
  };
  TempDir dir;
  Result run = Show(dir.Write("m.pcap", replaytest::Pcap(segments)));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("#1 AMI PBX->127.0.0.1:40001 Event OriginateResponse Response=Failure "
                         "Channel=PJSIP/2401 Application=ChanSpy Reason=0\n"),
            std::string::npos)
      << run.out;
  // The whole of stderr is compared, so a warning about stream 1 would fail here as well.
  EXPECT_EQ(run.err,
            "stcreplay: warning: stream 2 (127.0.0.1:40009 to port 5038): no AMI greeting from "
            "the peer; it may not be AMI, read as AMI all the same\n");
}

// One site's connections from their handshakes: the daemons' AMI session
// with its login and one event, and gateway's STC link with one
// heartbeat; `at` shifts their times.
std::vector<Segment> OneSite(const std::string& host, const std::string& pbx,
                             const std::string& stc, double at) {
  using Tins::TCP;
  // Address and port are joined as text, so an IPv6 host has to come in brackets: "[fd00::5]"
  // gives "[fd00::5]:40001". pbx and stc already carry their ports.
  const std::string daemon = host + ":40001", gateway = host + ":38000";
  const std::string greeting = "Asterisk Call Manager/9.0.0\r\n";
  const std::string login = "Action: Login\r\nUsername: admin\r\nSecret: two-Secret-5\r\n\r\n";
  const std::string event = "Event: ExtensionStatus\r\nExten: 2401\r\n\r\n";
  // The greeting is 29 bytes, so the event starts at 501 + 29 = 530, and it acknowledges the whole
  // login. A wrong sum would turn into a gap warning.
  return {
      {at, daemon, pbx, 100, 0, TCP::SYN, ""},
      {at, pbx, daemon, 500, 101, TCP::SYN, ""},
      {at + 0.1, pbx, daemon, 501, 101, TCP::PSH, greeting},
      {at + 0.2, daemon, pbx, 101, 501 + uint32_t(greeting.size()), TCP::PSH, login},
      {at + 0.3, pbx, daemon, 501 + uint32_t(greeting.size()), 101 + uint32_t(login.size()),
       TCP::PSH, event},
      {at + 0.4, gateway, stc, 100, 0, TCP::SYN, ""},
      {at + 0.4, stc, gateway, 900, 101, TCP::SYN, ""},
      {at + 0.5, gateway, stc, 101, 901, TCP::PSH, kHeartbeat},
  };
}

// IPv6 is read like IPv4; a capture of two sites is refused with a list
// of them, and --site takes one, its connections numbered anew.
TEST(CaptureShow, IPv6AndSeveralSites) {
  TempDir dir;
  // The shift of 0.05 interleaves the two sites once they are merged: the AMI connections open at
  // 0.00 and 0.05, the STC ones at 0.40 and 0.45. Numbered by their start, the first site gets #1
  // and #3 and the second #2 and #4, as the refusal below lists them.
  const auto v4 = OneSite("10.0.1.5", "10.0.1.10:5038", "192.168.17.14:6090", 0.0);
  const auto v6 = OneSite("[fd00::5]", "[fd00::10]:5038", "[fd00::14]:6090", 0.05);
  Result one = Show(dir.Write("v6.pcap", replaytest::Pcap(v6)));
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_NE(one.out.find("stream #1 AMI daemon [fd00::5]:40001 peer [fd00::10]:5038 user admin, "
                         "a daemon's\n"
                         "stream #2 STC daemon [fd00::5]:38000 peer [fd00::14]:6090\n"),
            std::string::npos)
      << one.out;
  EXPECT_NE(one.out.find("#1 AMI PBX->[fd00::5]:40001 Event ExtensionStatus Exten=2401"),
            std::string::npos)
      << one.out;
  EXPECT_NE(one.out.find("#2 STC [fd00::5]:38000->STC heartbeat counter=1"), std::string::npos);

  std::vector<Segment> both = v4;
  both.insert(both.end(), v6.begin(), v6.end());
  // A SYN and its answer have the same time, so the sort has to be stable; otherwise the answer
  // could come before the SYN.
  std::stable_sort(both.begin(), both.end(),
                   [](const Segment& a, const Segment& b) { return a.time < b.time; });
  const std::string path = dir.Write("two.pcap", replaytest::Pcap(both));
  Result refused = Show(path);
  EXPECT_EQ(refused.status, 2);
  // A refusal prints nothing to stdout, so a caller never gets a listing that mixes two sites.
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "stcreplay: " + path +
                             ": a capture of 2 sites; give --site ADDRESS to take one of them:\n"
                             "  site PBX 10.0.1.10, daemons on 10.0.1.5: #1 #3\n"
                             "  site PBX fd00::10, daemons on fd00::5: #2 #4\n");
  // Either address of a site picks it, the PBX's or the daemons', written without brackets or
  // port. What were #2 and #4 must then come out as #1 and #2.
  for (const char* site : {"fd00::10", "fd00::5"}) {
    Result taken = Show(path, {"--site", site});
    EXPECT_EQ(taken.status, 0) << taken.err;
    EXPECT_TRUE(taken.out.starts_with(
        "stream #1 AMI daemon [fd00::5]:40001 peer [fd00::10]:5038 user admin, a daemon's\n"
        "stream #2 STC daemon [fd00::5]:38000 peer [fd00::14]:6090\n"))
        << taken.out;
    EXPECT_EQ(taken.out.find("10.0.1."), std::string::npos) << taken.out;
  }
  Result none = Show(path, {"--site", "10.9.9.9"});
  EXPECT_EQ(none.status, 2);
  EXPECT_TRUE(none.err.starts_with("stcreplay: " + path + ": no site with address 10.9.9.9"));
  EXPECT_EQ(none.err.find("two-Secret-5"), std::string::npos);
}

// stcreplay(1) and --help name the same options.
TEST(CaptureShow, TheManualPageAndHelpNameTheSameOptions) {
  // SOURCE_DIR has to be set in the test's environment to the root of the source tree.
  const std::string page =
      testenv::ReadFile(std::string(std::getenv("SOURCE_DIR")) + "/docs/man/stcreplay.1.scd");
  Result help = Show("--help");
  ASSERT_EQ(help.status, 0);
  // Collects the long options that directly follow `before`, which tells a definition from a
  // mention in running text. With "\n*", a line starting "*--site*" gives "--site": the name
  // begins after the prefix and ends at the first character that is neither a letter, a digit nor
  // a dash.
  auto options = [](const std::string& text, const std::string& before) {
    std::set<std::string> out;
    for (size_t at = 0; (at = text.find(before + "--", at)) != std::string::npos;) {
      at += before.size();
      size_t end = at + 2;
      while (end < text.size() &&
             (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-')) {
        ++end;
      }
      out.insert(text.substr(at, end - at));
      at = end;
    }
    return out;
  };
  // Only the part from the OPTIONS heading on is searched. If the heading is gone, find gives npos
  // and substr throws, which fails the test.
  const auto documented = options(page.substr(page.find("# OPTIONS")), "\n*");
  const auto helped = options(help.out, "  ");
  // Without a minimum, two empty sets would compare equal and hide a changed layout that the
  // patterns no longer match.
  EXPECT_GE(documented.size(), 10u);
  EXPECT_EQ(documented, helped);
}

// The pcap with its first record's lengths set to `length`.
std::string LongRecord(std::string pcap, uint32_t length = 5000) {
  // The file header takes 24 bytes and the record's two time fields 8 more; then come the captured
  // length and, 4 bytes on, the original one. The default of 5000 is more than the whole file
  // holds but still a possible packet size, so libpcap reports a cut, not a corrupt record.
  std::memcpy(pcap.data() + 24 + 8, &length, 4);
  std::memcpy(pcap.data() + 24 + 12, &length, 4);
  return pcap;
}

// The pcapng with a second interface, Linux cooked, after its first.
std::string TwoInterfaces(const std::string& pcapng) {
  const uint32_t idb[] = {1, 20, 113 | (0u << 16), 65535, 20};
  std::string block(reinterpret_cast<const char*>(idb), sizeof idb);
  // 48 is the 28-byte section header plus the 20-byte first interface block that Pcapng() writes;
  // if either grows, this offset must follow. The inserted block states its length of 20 at both
  // ends, as every pcapng block does.
  return pcapng.substr(0, 48) + block + pcapng.substr(48);
}

// Each case must end with status 2, an empty stdout and a single line naming the file. The cases
// share the file name "bad", so each one overwrites the file before it.
TEST(CaptureShow, BadCapturesGiveOneLineAndStatus2) {
  TempDir dir;
  const std::string pcap = replaytest::Pcap(Conversation());
  const std::string pcapng = replaytest::Pcapng(Conversation());
  std::vector<Segment> web{{0.1, "127.0.0.1:40002", "127.0.0.1:80", 1, 1, Tins::TCP::PSH, "GET /"}};
  // says is only a part of the expected message. Where libpcap's own words are quoted, the text
  // stops early, so that the rest of its wording may vary.
  struct Case {
    const char* name;
    std::string bytes;
    const char* says;
  } cases[] = {
      {"text", "Action: Login\r\n\r\nthis is no capture at all, just text\n",
       "not a capture (expected a pcap or pcapng file)"},
      {"empty", "", "the file is empty (expected a pcap or pcapng capture)"},
      {"one byte", "\xD4", "cut inside its file header (expected a whole pcap or pcapng header)"},
      {"cut in the first packet", pcap.substr(0, 24 + 16 + 20),
       "the capture is cut inside its first packet (libpcap says: truncated"},
      {"a record longer than the file", LongRecord(pcap),
       "the capture is cut inside its first packet (libpcap says: truncated"},
      {"a record longer than any packet", LongRecord(pcap, 0x7FFFFFF0),
       "the capture is corrupt at its first packet (libpcap says: invalid packet capture length"},
      {"pcapng of two link types", TwoInterfaces(pcapng),
       "the capture is corrupt at its first packet (libpcap says: an interface has a type 113 "
       "different from the type of the first interface"},
      {"pcap header cut", pcap.substr(0, 13), "cut inside its file header"},
      {"pcapng header cut", pcapng.substr(0, 20), "cut inside its file header"},
      {"udp only", replaytest::UdpOnlyPcap(),
       "no TCP packets (expected AMI on port 5038 or STC on port 6090)"},
      {"other tcp", replaytest::Pcap(web),
       "no AMI or STC connection (expected TCP to port 5038 or 6090)"},
      {"link type", replaytest::Pcap(Conversation(), 147),
       "cannot be read (expected Ethernet, Linux cooked (SLL or SLL2), BSD loopback or raw IP)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result run = Show(dir.Write("bad", c.bytes));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    // The / binds tighter than the +, so the path is built first and the texts are joined around
    // it.
    EXPECT_TRUE(run.err.starts_with("stcreplay: " + dir / "bad" + ": ")) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  Result missing = Show(dir / "none.pcap");
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("cannot read the file"), std::string::npos);
}

}  // namespace
