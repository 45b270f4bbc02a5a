// stcsim as a program: its output lines, commands typed or scripted, and
// both modes, against a test that plays the gateway or bridgewatch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "pkg/net/tcp.h"
#include "pkg/net/test_support.h"

namespace stcsim {
namespace {

using namespace std::chrono_literals;
using netx::testing::Process;

// Takes two hex digits at a time, so "7F8E" gives 0x7F, 0x8E; an odd digit at the end is dropped.
std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A failed ASSERT here leaves only this helper, and the calling test goes on. MSG_NOSIGNAL turns a
// closed connection into an error return, where SIGPIPE would kill the whole test program.
void Send(int fd, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
}

// Starts stcsim on a free loopback port and connects to it.
struct Running {
  explicit Running(std::vector<std::string> args) : sim(Command(std::move(args))) {
    // Port 0 lets the system choose a free port, so the real one is known only from this line. The
    // number is read from behind the first colon.
    std::string line = sim.WaitForLine("listening ");
    EXPECT_FALSE(line.empty()) << sim.Output();
    port = static_cast<uint16_t>(std::stoi(line.substr(line.find(':') + 1)));
  }
  static std::vector<std::string> Command(std::vector<std::string> args) {
    args.insert(args.begin(), {STCSIM_PATH, "--listen", "127.0.0.1:0"});
    return args;
  }
  // Returns only after the simulator has reported the peer, so a command typed next finds it
  // connected. If dialing fails, the test gets an empty Fd along with the failed expectation.
  netx::Fd Connect() {
    auto fd = netx::DialTcp("127.0.0.1", port);
    EXPECT_TRUE(fd);
    EXPECT_TRUE(sim.WaitFor("connected peer=127.0.0.1:"));
    return fd ? std::move(*fd) : netx::Fd();
  }
  Process sim;
  uint16_t port = 0;
};

TEST(StcsimTest, PrintsFramesAsTheyComeAndSendsTypedCommands) {
  Running r({});
  netx::Fd gateway = r.Connect();
  const std::string beat = "7F8E9D02012100040100000027FE";
  const std::string status = "7F8E9D00002600043130030020FE";  // 2401 in queue
  // Eight hex digits are four bytes: the start marker and one more, too few for a header, so the
  // splitter has to hold them.
  Send(gateway.get(), Bytes(beat.substr(0, 8)));
  std::this_thread::sleep_for(50ms);  // a frame split over two segments
  // The last frame repeats the status frame with check byte 21. XOR of the bytes between marker
  // and check byte gives 20, and FE is still in place, so all 14 bytes come out as one bad frame.
  Send(gateway.get(), Bytes(beat.substr(8) + status + "7F8E9D00002600043130030021FE"));
  EXPECT_TRUE(r.sim.WaitFor("recv heartbeat counter=1 bytes=" + beat + "\n"));
  // The digits travel last one first: 31 30 is "1", "0" and prints as 01.
  EXPECT_TRUE(
      r.sim.WaitFor("recv alarm-status digits=01 status=queue code=3 bytes=" + status + "\n"));
  EXPECT_TRUE(
      r.sim.WaitFor("warn bad-frame bytes=7F8E9D00002600043130030021FE "
                    "error=\"checksum mismatch\"\n"));

  r.sim.Write("station 3 5 2 station1.wav\nlaunch\n");
  // Ten bytes of framing and 16 of data: 3, 5, 2, the length 0x10 and the twelve characters of
  // station1.wav.
  auto frame = netx::testing::ReadExactly(gateway.get(), 26);
  ASSERT_TRUE(frame);
  EXPECT_EQ(netx::testing::Hex(*frame),
            "7F 8E 9D 01 02 02 00 10 03 05 02 10 73 74 61 74 69 6F 6E 31 2E 77 61 76 00 FE");
  EXPECT_TRUE(
      r.sim.WaitFor("sent station special=3 delay=5 count=2 len=16 "
                    "file=\"station1.wav\" bytes=7F8E9D0102020010"));
  EXPECT_TRUE(r.sim.WaitFor("error \"unknown command \\\"launch\\\" (see --help)\"\n"));

  gateway.Reset();
  EXPECT_TRUE(r.sim.WaitFor("disconnected peer=127.0.0.1:"));
  EXPECT_TRUE(r.sim.WaitFor("reason=\"EOF\"\n"));
  // Without --once the simulator outlives its peer, so a signal has to end it.
  r.sim.Signal(SIGTERM);
  EXPECT_EQ(r.sim.Wait(), 0);
  EXPECT_TRUE(r.sim.WaitFor("exiting\n"));
}

TEST(StcsimTest, ScriptWaitsForThePeerAndKeepsItsPauses) {
  std::string script = ::testing::TempDir() + "stcsim_script.txt";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before the simulator starts.
  std::ofstream(script) << "# announcements\nspecial 1 255 chime.wav\nwait 0.3\n";
  Running r({"--script", script, "--once", "--no-stdin", "stop"});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.sim.Output().find("sent"), std::string::npos) << "nothing is sent before a peer";
  netx::Fd gateway = r.Connect();
  // Ten bytes of framing and twelve of data, nine of them the file name. Byte 5 is the frame's id.
  auto first = netx::testing::ReadExactly(gateway.get(), 22);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[5], 5);
  auto sent_first = std::chrono::steady_clock::now();
  auto stop = netx::testing::ReadExactly(gateway.get(), 14);
  ASSERT_TRUE(stop);
  EXPECT_EQ(netx::testing::Hex(*stop), "7F 8E 9D 01 02 07 00 04 00 00 00 00 00 FE");
  // The clock starts after the first frame was read, a little later than the simulator's own 0.3 s
  // pause, so the bound is lower than 300 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - sent_first, 250ms);
  gateway.Reset();
  EXPECT_EQ(r.sim.Wait(), 0) << "--once ends with the peer";
}

// A pair of gateways that overlap must show at the STC: every link is held
// and counted, commands go to the newest, and the older is read on.
TEST(StcsimTest, AllLinksCountsLinksHeldAtOnce) {
  Running r({"--all-links"});
  netx::Fd first = r.Connect();
  EXPECT_TRUE(r.sim.WaitFor(" links=1 most=1\n"));
  netx::Fd second = r.Connect();
  EXPECT_TRUE(r.sim.WaitFor(" links=2 most=2\n"));

  r.sim.Write("stop\n");
  auto frame = netx::testing::ReadExactly(second.get(), 6);
  ASSERT_TRUE(frame);
  EXPECT_EQ(netx::testing::Hex(*frame), "7F 8E 9D 01 02 07");  // stop, to the newest
  Send(first.get(), Bytes("7F8E9D02012100040100000027FE"));
  EXPECT_TRUE(r.sim.WaitFor("recv heartbeat counter=1 bytes=7F8E9D02012100040100000027FE peer="));

  first.Reset();
  EXPECT_TRUE(r.sim.WaitFor("reason=\"EOF\" links=1 most=2\n"));
  second.Reset();
  EXPECT_TRUE(r.sim.WaitFor(" links=0 most=2\n")) << r.sim.Output();
  netx::Fd third = r.Connect();
  EXPECT_TRUE(r.sim.WaitFor(" links=1 most=2\n"));
}

TEST(StcsimTest, CommandsWithoutAPeerAreRefused) {
  Running r({});
  r.sim.Write("stop\n");
  EXPECT_TRUE(r.sim.WaitFor("error \"not connected\"\n"));
  r.sim.Write("quit\n");
  EXPECT_EQ(r.sim.Wait(), 0);
}

TEST(StcsimTest, ConsolePeerShowsLinesAndSendsTypedOnes) {
  Running r({"--console"});
  EXPECT_TRUE(r.sim.WaitFor("mode=console\n"));
  netx::Fd bridgewatch = r.Connect();
  Send(bridgewatch.get(), Bytes("68656C6C6F0A"
                                "7F8E9D02010100040100000007FE"));
  EXPECT_TRUE(r.sim.WaitFor("recv line text=\"hello\"\n"));
  EXPECT_TRUE(r.sim.WaitFor("recv console-heartbeat bytes=7F8E9D02010100040100000007FE\n"));

  // Covers three cases: a line keeps its double space and gets a line feed (12 bytes), !raw sends
  // its two bytes with none, and an empty line sends a lone line feed, 15 bytes in all.
  r.sim.Write("typed  line\n!raw 41 42\n\n");
  auto got = netx::testing::ReadExactly(bridgewatch.get(), 15);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "typed  line\nAB\n");
  EXPECT_TRUE(r.sim.WaitFor("sent line text=\"typed  line\" bytes="));
}

TEST(StcsimTest, HelpAndBadOptions) {
  Process help({STCSIM_PATH, "--help"});
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_TRUE(help.WaitFor("Usage: stcsim"));
  EXPECT_TRUE(help.WaitFor("listen-in TARGET"));
  Process bad({STCSIM_PATH, "--bogus"});
  EXPECT_EQ(bad.Wait(), 2);
  // Keeps its port occupied while the next process tries to listen there. That failure exits with
  // 1, a bad option with 2.
  netx::testing::LoopbackListener holder;
  Process busy({STCSIM_PATH, "--listen", "127.0.0.1:" + std::to_string(holder.port())});
  EXPECT_EQ(busy.Wait(), 1);
  EXPECT_TRUE(busy.WaitFor("error \"listen tcp 127.0.0.1:"));
}

// "pause" leaves the peer's bytes in the sockets until the sender blocks;
// "resume" reads them all, in order.
TEST(StcsimTest, PauseStopsReadingUntilResume) {
  // Small buffers on both sides make the sender block after few frames.
  Running r({"--rcvbuf", "4096"});
  netx::Fd gateway = r.Connect();
  ::fcntl(gateway.get(), F_SETFL, O_NONBLOCK);
  int small = 4096;
  ::setsockopt(gateway.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  r.sim.Write("pause\n");
  // Sending before this line appears could let some heartbeats be read, and the count of zero
  // below would fail.
  ASSERT_TRUE(r.sim.WaitFor("paused\n"));
  const std::vector<uint8_t> beat = Bytes("7F8E9D02012100040100000027FE");
  size_t sent = 0;
  for (int spins = 0; spins < 100'000; ++spins) {
    ssize_t n = ::send(gateway.get(), beat.data(), beat.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN) FAIL() << std::strerror(errno);
      break;  // the buffers are full
    }
    // A partly sent frame would make the count of sent frames wrong, and the final comparison
    // relies on it.
    ASSERT_EQ(n, ssize_t(beat.size())) << "a short send";
    ++sent;
  }
  // Reaching the limit means about 1.4 MB (100,000 frames of 14 bytes) went out without filling
  // the buffers.
  ASSERT_LT(sent, 100'000u) << "the simulator kept reading";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(netx::testing::Count(r.sim.Output(), "recv heartbeat"), 0) << r.sim.Output();
  r.sim.Write("resume\n");
  // Waits for as many heartbeats as were sent, so a frame lost during the pause fails the test.
  EXPECT_TRUE(r.sim.WaitFor("recv heartbeat counter=1", 10s, static_cast<int>(sent)))
      << netx::testing::Count(r.sim.Output(), "recv heartbeat") << " of " << sent;
  EXPECT_TRUE(r.sim.WaitFor("resumed\n"));
}

}  // namespace
}  // namespace stcsim
