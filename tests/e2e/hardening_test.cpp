// Peers that misbehave in ways that must never wedge, flood or end a
// daemon: the PBX sending garbage by the thousand, a standard output whose
// reader has gone, STC texts that would change an action, and (opted in)
// an STC that comes back after its link broke.
#include <map>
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

}  // namespace
}  // namespace e2e
