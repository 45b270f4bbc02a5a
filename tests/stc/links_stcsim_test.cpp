// The gateway's and bridgewatch's link sessions talking to stcsim, the
// simulator that integrators run in place of the STC.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "bridgewatch/console/console_link.h"
#include "common/stc/frame.h"
#include "gateway/stclink/gateway_link.h"
#include "pkg/net/test_support.h"

namespace {

using namespace std::chrono_literals;
using netx::testing::Process;

// One handler call as the test sees it: which handler ran and its own copy of the bytes, readable
// after the handler has returned.
struct Call {
  std::string name;
  std::vector<uint8_t> given;
};

// Stands in for the gateway's real handlers. The overrides pass their bytes to Record, and the
// test takes the calls back in arrival order with Next. The link may call from its own tasks while
// the test waits, so mu_ guards both calls_ and taken_.
class RecordingHandlers : public gateway::stclink::CommandHandlers {
 public:
  errors::Status StationAnn(gateway::stclink::ReceiveBuffer b) override {
    Record("StationAnn", b);
    return {};
  }
  void SpecialAnn(gateway::stclink::ReceiveBuffer b) override { Record("SpecialAnn", b); }
  void EmgMsg(gateway::stclink::ReceiveBuffer b) override { Record("EmgMsg", b); }
  void AnnStop(std::array<uint8_t, 4> b) override { Record("AnnStop", b); }
  void DcsAnn(gateway::stclink::ReceiveBuffer b) override { Record("DcsAnn", b); }
  void SelfCheck(gateway::stclink::ReceiveBuffer b) override { Record("SelfCheck", b); }
  void AlarmHandle(gateway::stclink::AlarmBuffer b) override { Record("AlarmHandle", b); }
  void AlarmResetAll() override { Record("AlarmResetAll", {}); }

  // The next call, waiting for it.
  Call Next() {
    Call call;
    netx::testing::WaitUntil([&] {
      std::lock_guard lock(mu_);
      // taken_ is the index of the next call to hand out, and calls stay in the vector. With two
      // recorded and two taken, 2 <= 2 keeps waiting. If the wait gives up, the Call returned has
      // an empty name, which matches no expected handler.
      if (calls_.size() <= taken_) return false;
      call = calls_[taken_++];
      return true;
    });
    return call;
  }

 private:
  void Record(const char* name, std::span<const uint8_t> b) {
    std::lock_guard lock(mu_);
    calls_.push_back({name, {b.begin(), b.end()}});
  }
  std::mutex mu_;
  std::vector<Call> calls_;
  size_t taken_ = 0;
};

uint16_t ListeningPort(const Process& sim) {
  std::string line = sim.WaitForLine("listening ");
  return line.empty() ? 0 : static_cast<uint16_t>(std::stoi(line.substr(line.find(':') + 1)));
}

// The buffer runs on past the text, so the tail from the offset is cut to a length counted in
// characters, not bytes.
std::string Text(const std::vector<uint8_t>& b, size_t from, int characters) {
  return stc::SubstrByRune(std::string(b.begin() + static_cast<std::ptrdiff_t>(from), b.end()),
                           characters);
}

TEST(GatewayLinkWithStcsim, HeartbeatsShowAndCommandsReachTheHandlers) {
  Process sim({STCSIM_PATH, "--listen", "127.0.0.1:0"});
  uint16_t port = ListeningPort(sim);
  ASSERT_NE(port, 0);
  netx::testing::OutputCapture out;
  gateway::stclink::GatewayLinkSettings settings{
      .heartbeat_period = 100ms, .out = out.out(), .err = out.out()};
  auto link = gateway::stclink::CreateConnection("127.0.0.1", port, settings);
  auto handlers = std::make_shared<RecordingHandlers>();
  static health::DaemonState state;  // outlives the link's detached tasks
  gateway::stclink::StartStcConnection(link, handlers, state, settings);
  // Bytes nine to twelve are the counter, low byte first. The thirteenth is the XOR of the fourth
  // to the twelfth: 27 for counter 1, 24 for counter 2.
  EXPECT_TRUE(sim.WaitFor("recv heartbeat counter=1 bytes=7F8E9D02012100040100000027FE\n"));
  EXPECT_TRUE(
      sim.WaitFor("recv heartbeat counter=2 bytes=7F8E9D020121000402000000"
                  "24FE\n"));

  // One command at a time: the reader takes each read as one command.
  sim.Write("station 3 5 2 station1.wav\n");
  Call call = handlers->Next();
  ASSERT_EQ(call.name, "StationAnn");
  ASSERT_EQ(call.given.size(), 1024u);
  EXPECT_EQ(call.given[8], 3);   // special
  EXPECT_EQ(call.given[9], 5);   // delay
  EXPECT_EQ(call.given[10], 2);  // count
  // The length byte also counts the three fields before it and itself, hence the 4: the 12
  // characters of "station1.wav" need a 16 here.
  EXPECT_EQ(Text(call.given, 12, call.given[11] - 4), "station1.wav");

  sim.Write("special 1 255 chime.wav\n");
  call = handlers->Next();
  ASSERT_EQ(call.name, "SpecialAnn");
  EXPECT_EQ(call.given[9], 255);
  // One field fewer than the station command, so the text starts at 11 and 3 is taken off:
  // "chime.wav" needs a 12.
  EXPECT_EQ(Text(call.given, 11, call.given[10] - 3), "chime.wav");

  sim.Write("listen-in 2401\n");
  call = handlers->Next();
  ASSERT_EQ(call.name, "AlarmHandle");
  ASSERT_EQ(call.given.size(), 1014u);
  // This buffer is 10 bytes shorter than the 1024 of the others, and the offsets are written less
  // those 10, so 18 is read at index 8.
  EXPECT_EQ(call.given[18 - 10], 1);  // action
  EXPECT_EQ(Text(call.given, 20 - 10, call.given[19 - 10]), "2401");

  sim.Write("stop\n");
  EXPECT_EQ(handlers->Next().name, "AnnStop");
  sim.Write("reset-all\n");
  EXPECT_EQ(handlers->Next().name, "AlarmResetAll");
  EXPECT_TRUE(out.WaitFor("Received from server: ", 10s, 5));

  // The STC goes away: the reader's EOF line, then the heartbeat's error.
  sim.Write("quit\n");
  EXPECT_EQ(sim.Wait(), 0);
  EXPECT_TRUE(out.WaitFor("Error reading from server: EOF\n"));
  EXPECT_TRUE(out.WaitFor("send heartbeat err: "));
}

TEST(ConsoleLinkWithStcsim, LinesBothWaysAndHeartbeats) {
  Process sim({STCSIM_PATH, "--console", "--listen", "127.0.0.1:0"});
  uint16_t port = ListeningPort(sim);
  ASSERT_NE(port, 0);
  // A pipe takes the place of standard input, so the test can type lines and later end the input
  // by closing the write end.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  netx::Fd input_read(fds[0]), input(fds[1]);
  netx::testing::OutputCapture out;
  static health::DaemonState state;  // outlives the link's detached tasks
  // ConnectStc holds its thread while the link is up, so it runs beside the test, and the future
  // shows when it has returned.
  auto console = std::async(std::launch::async, [&] {
    bridgewatch::console::ConnectStc("127.0.0.1", std::to_string(port), state,
                                     {.local_port = 0,
                                      .input_fd = input_read.get(),
                                      .heartbeat_period = 100ms,
                                      .out = out.out()});
  });
  // The same bytes are expected twice: unlike the gateway's heartbeat, the counter field stays at
  // 1.
  EXPECT_TRUE(sim.WaitFor("recv console-heartbeat bytes=7F8E9D02010100040100000007FE\n", 10s, 2));

  // Both line endings go in one write of 5+2+5+1 = 13 bytes. The peer must still see two lines,
  // the first without its carriage return.
  ASSERT_EQ(::write(input.get(), "hello\r\nworld\n", 13), 13);
  EXPECT_TRUE(sim.WaitFor("recv line text=\"hello\"\nrecv line text=\"world\"\n"));
  sim.Write("from the peer\n");
  EXPECT_TRUE(out.WaitFor("Received from server: from the peer\n\n"));

  input.Reset();  // standard input ends: the link closes
  EXPECT_EQ(console.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(sim.WaitFor("disconnected peer=127.0.0.1:"));
}

}  // namespace
