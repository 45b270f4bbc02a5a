// Garbage, short and over-long input on every link of the running daemons:
// the STC link, the AMI connection and the console link with its standard
// input. Nothing crashes, what can go on goes on, and nothing is left
// behind.
#include <algorithm>
#include <fstream>

#include "tests/e2e/site_fixture.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kReceived[] = "Received from server: ";
constexpr char kHangup2404[] = "/^(PJ)?SIP\\/2404-.*$/";

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

using Garbage = SiteTest;

TEST_F(Garbage, OnTheStcLink) {
  StartDaemons();
  SiteResources before = Now();

  // One read each: frames cut short, frames whose length byte is below what
  // the command needs or far beyond the text, unknown IDs, wrong check
  // bytes, and bytes that are no frame at all.
  const std::vector<std::string> pieces = {
      "raw 00",
      "raw 7F8E9D",
      "raw 7F8E9D0102",
      "raw 7F8E9D010202",           // a station command of six bytes
      "raw 7F8E9D010207",           // a stop command without its data
      "station len=0 0 0 0 x.wav",  // below the length a name needs
      "station len=3 0 0 0 x.wav",
      "special len=2 1 2 x.wav",
      "selfcheck len=3 1 0 0 x.wav",
      "station len=255 1 2 3 long.wav",  // the name runs to the buffer's end
      "alarm len=255 1 2401",            // the target, too
      "alarm len=255 3 2401",
      "alarm len=0 2 2401",
      "alarm 200 2401",
      "frame 0x21 FFFFFFFF",
      "frame 0xFF",
      "raw 7F8E9D0102FFFFFF0000FE",        // a length of 65535 with no data
      "raw 7F8E9D01020700040000000000FE",  // a wrong check byte is not looked at
  };
  for (const auto& piece : pieces) {
    size_t reads = gateway_.CountStdout(kReceived);
    stc_.Type(piece);
    ASSERT_TRUE(gateway_.WaitStdout(kReceived, reads + 1)) << piece << "\n" << gateway_.Stdout();
  }

  // A mebibyte in one go: the reader takes it 1024 bytes at a time.
  const std::string huge(1 << 20, '\xEE');
  stc_.Type("raw " + Hex(huge));
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::string out = gateway_.Stdout();
        return static_cast<size_t>(std::count(out.begin(), out.end(), '\xEE')) >= huge.size();
      },
      30s));

  // Still carrying out commands, one per read.
  size_t hangups = 0;
  stc_.Type("hangup 2404");
  EXPECT_TRUE(WaitUntil([&] {
    hangups = 0;
    for (const auto& a : pbx_->Actions()) hangups += a.Get("Channel") == kHangup2404;
    return hangups == 1;
  })) << gateway_.Stderr();
  ExpectReportPath();
  EXPECT_TRUE(gateway_.process().Running());
  ExpectBack(before);
}

TEST_F(Garbage, OnTheAmiConnection) {
  StartDaemons();
  SiteResources before = Now();

  // Lines without a colon, control and non-ASCII bytes, empty names and
  // values, bare line feeds: skipped or taken, never fatal.
  const std::vector<std::string> junk = {
      "this line has no colon\r\n\r\n",
      std::string("\x00\x01\x02\xff\xfe: \x00\x7f\r\n\r\n", 12),
      ": no name\r\nEvent:\r\n\r\n",
      "\r\n\r\n\r\n",
      "Event: DialBegin\nCallerIDNum: 24\nDestCallerIDNum: 23\n\n",
      "Event: BridgeEnter\r\nBridgeType: basic\r\n\r\n",
  };
  for (const auto& j : junk) ASSERT_EQ(pbx_->EmitRaw(j), 2u);
  // A large message below the limit is an event like any other.
  ASSERT_EQ(pbx_->Emit(EventText({{"Event", "DialBegin"},
                                  {"CallerIDNum", "2401"},
                                  {"DestCallerIDNum", "2311"},
                                  {"Padding", std::string(512 * 1024, 'p')}})),
            2u);
  EXPECT_TRUE(stc_.WaitOutput(kDial2401)) << stc_.Output();
  ExpectBridgewatchEvents();
  EXPECT_EQ(gateway_.CountStderr("ami connect on Connect OK"), 1u);
  EXPECT_EQ(bridgewatch_.CountStderr("ami connect on Connect OK"), 1u);

  // A message beyond a mebibyte costs the connection, which comes back.
  const size_t dials = stc_.Count(kDial2401);
  pbx_->EmitRaw("Event: DialBegin\r\nCallerIDNum: 2401\r\nDestCallerIDNum: 2311\r\nPadding: " +
                std::string(3 << 19, 'q') + "\r\n\r\n");
  for (Daemon* d : {&gateway_, &bridgewatch_}) {
    ASSERT_TRUE(d->WaitStderr("msg=\"ami connect on Network Disconnect Error\"")) << d->Stderr();
    ASSERT_TRUE(d->WaitStderr("msg=\"ami callback\"", 2, 15s)) << d->Stderr();
  }
  EXPECT_EQ(stc_.Count(kDial2401), dials) << "the oversized event was handled";
  ExpectReportPath();
  ExpectBridgewatchEvents();
  ExpectBack(before);
}

// Numbers that are no UTF-8 text, or hold a NUL, are input errors: a Warn
// under the flood limit (standard error only: the Info file does not grow),
// never a statement, so never a database error.
TEST_F(Garbage, NumbersThatAreNoTextOnTheAmiConnection) {
  StartDaemons();
  ExpectReportPath();
  auto info_size = [&] {
    std::ifstream in(gateway_.dir().path() + "/logs/info.log", std::ios::ate | std::ios::binary);
    return static_cast<long>(in.tellg());
  };
  const long info_before = info_size();
  std::string flood;
  for (int i = 0; i < 2000; ++i) {
    flood += "Event: DialBegin\r\nCallerIDNum: 2401x\xff\xfe\r\nDestCallerIDNum: 2311\r\n\r\n";
    flood += std::string("Event: ExtensionStatus\r\nExten: 24") + '\0' +
             "01\r\nStatusText: Idle\r\n\r\n";
  }
  ASSERT_EQ(pbx_->EmitRaw(flood), 2u);
  ASSERT_TRUE(gateway_.WaitStderr("similar lines left out")) << gateway_.Stderr().substr(0, 2000);
  ExpectReportPath();
  const std::string err = gateway_.Stderr();
  EXPECT_THAT(err, HasSubstr("level=warning msg=\"DialBegin event ignored: its CallerIDNum is not "
                             "UTF-8 text without NUL\""));
  EXPECT_LE(Occurrences(err, "event ignored: "), 200u) << "not under the flood limit";
  EXPECT_EQ(Occurrences(err, "exten err"), 0u);
  EXPECT_EQ(Occurrences(err, "update extension status err"), 0u);
  EXPECT_EQ(info_size(), info_before) << "the flood reached the Info file";
}

TEST_F(Garbage, OnTheConsoleLinkAndItsInput) {
  StartDaemons();
  SiteResources before = Now();

  // Whatever the peer sends is printed as it came, however long.
  console_.Type("!raw 00FF7F8E9D0D0A1B5B324A");
  ASSERT_TRUE(bridgewatch_.WaitStdout(std::string(kReceived) + std::string("\x00\xff\x7f", 3)))
      << bridgewatch_.Stdout();
  const std::string huge(1 << 20, '\xEE');
  console_.Type("!raw " + Hex(huge));
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::string out = bridgewatch_.Stdout();
        return static_cast<size_t>(std::count(out.begin(), out.end(), '\xEE')) >= huge.size();
      },
      30s));
  ExpectBridgewatchEvents();
  ExpectBack(before);

  // The longest line that standard input may hold still goes out whole.
  const std::string longest(65535, 'a');
  bridgewatch_.process().WriteStdin(std::string(longest).append("\n"));
  std::string seen = "recv line text=\"";
  seen.append(longest).append("\"");
  ASSERT_TRUE(console_.WaitOutput(seen)) << "longest line lost";
  // One byte more ends the forwarding without a word and closes the link.
  std::string over(65536, 'b');
  over += '\n';
  bridgewatch_.process().WriteStdin(over);
  ASSERT_TRUE(console_.WaitOutput("disconnected peer=127.0.0.1:10201")) << console_.Output();
  EXPECT_THAT(console_.Output(), Not(HasSubstr("bbbb")));
  EXPECT_THAT(bridgewatch_.Stdout(), Not(HasSubstr("send msg err:")));
  EXPECT_TRUE(bridgewatch_.process().Running());
  ExpectBridgewatchEvents();
  // The link task, its heartbeat and its reader have ended; the link is
  // closed.
  ExpectBack(before, {}, {.threads = 3, .fds = 1});
}

}  // namespace
}  // namespace e2e
