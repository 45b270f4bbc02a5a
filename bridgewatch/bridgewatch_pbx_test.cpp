// bridgewatch's AMI session against the PBX simulator over loopback: a PBX
// that is down at start and comes up, bridges driven by its events, a lost
// connection after which the registry starts empty.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridgewatch/bridges/registry.h"
#include "bridgewatch/session_plugs.h"
#include "common/amisession/client_slot.h"
#include "common/amisession/test_support.h"
#include "tools/pbxsim/server.h"

namespace bridgewatch {
namespace {

// The registry the session under test keeps.
bridges::BridgeRegistry& bridgeRegistry() {
  // Never deleted: the client below is static and keeps its handlers after the test, so the
  // registry they write to has to outlive it.
  static bridges::BridgeRegistry* registry = new bridges::BridgeRegistry;
  return *registry;
}

using amisession::testing::LogCapture;
using amisession::testing::LogLine;
using logging::Level;
using std::chrono::milliseconds;

// A text found nowhere else, so that the search through the log at the end cannot match by chance.
constexpr char kSecret[] = "bridgewatch-secret";
constexpr char kBridge[] = "18c97e1f-6263-4497-a270-ed5acff6b205";

const LogLine kConnectOK{Level::Info, "ami connect on Connect OK"};
const LogLine kCallback{Level::Info, "ami callback"};
const LogLine kNetworkError{Level::Info, "ami connect on Network Error"};
const LogLine kNetworkErrorFailure{Level::Error, "ami connect failure [Network Error]"};
const LogLine kDisconnect{Level::Info, "ami connect on Network Disconnect Error"};
const LogLine kDisconnectFailure{Level::Error, "ami connect failure [Network Disconnect Error]"};

// Without a channel the text describes the bridge itself, as for a create; with one it also
// carries the member's headers.
std::string BridgeEventText(std::string_view event, std::string_view channel = "") {
  std::string text = "Event: " + std::string(event) +
                     "\nPrivilege: call,all\nBridgeUniqueid: " + kBridge +
                     "\nBridgeType: basic\nBridgeTechnology: simple_bridge\n";
  if (!channel.empty()) {
    text += "Channel: " + std::string(channel) + "\nCallerIDNum: 2401\nUniqueid: 1797739338.1\n";
  }
  return text;
}

// What the further handler saw, from its own tasks.
class Further {
 public:
  // Called from the tasks of the handler while the test waits, hence the lock around the list.
  void Add(const ami::Message& event) {
    std::lock_guard lock(mu_);
    names_.emplace_back(event.Get("Event"));
    changed_.notify_all();
  }
  bool WaitFor(std::string_view name) {
    std::unique_lock lock(mu_);
    // Searches all the names so far, so an event that came before the call counts too. False after
    // 20 seconds without it.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::find(names_.begin(), names_.end(), name) != names_.end();
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> names_;
};

// Polls, as the events are handled on other threads. The bridge has to be present: an absent one
// does not count as having 0 members.
bool WaitForMembers(size_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    auto content = bridgeRegistry().Snapshot();
    auto it = content.find(kBridge);
    if (it != content.end() && it->second.size() == n) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

TEST(BridgewatchSession, FollowsThePbxAcrossOutagesAndReconnections) {
  pbxsim::Options options;
  // Any free port. The server is started before it is taken down, so that the settings below can
  // name a real port on which nothing answers yet.
  options.port = 0;
  options.secret = kSecret;
  pbxsim::Server pbx(options);
  ASSERT_TRUE(pbx.Start());
  pbx.Down();  // down at start

  configs::Config config;
  config.AsteriskAMIHost = "127.0.0.1";
  config.AsteriskAMIPort = std::to_string(pbx.port());
  config.AsteriskAMIUser = "admin";
  config.AsteriskAMISecret = kSecret;
  ami::Settings fast;
  fast.connect_timeout = milliseconds(1000);
  // Retries follow after 50 ms, so the two failures awaited below come quickly.
  fast.retry_delay = milliseconds(50);
  // Shared with the handler, which stays with the static client after this test has returned.
  auto further = std::make_shared<Further>();

  // In place before the session starts, since the first line it logs is checked too.
  LogCapture log;
  // Static: the client it receives lives on after the test, as in the daemon.
  static amisession::ClientSlot slot;
  amisession::SessionPlugs plugs =
      BridgewatchPlugs(bridgeRegistry(), logging::ProcessLogger(),
                       [] { logging::ProcessLogger().Info("ami callback"); },
                       {[further](const ami::Message& event) { further->Add(event); }});
  plugs.slot = &slot;
  // Static too, as in the daemon.
  static std::unique_ptr<ami::Client> client;
  client = amisession::StartSession(config, logging::ProcessLogger(), std::move(plugs), fast);
  ASSERT_TRUE(log.WaitForCount(kNetworkErrorFailure, 2));
  auto lines = log.Lines();
  // The start and the settings give one line each, and each failed attempt two, one Info and one
  // Error: 2 + 2 * 2 = 6.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], (LogLine{Level::Info, "Start AMI"}));
  // The secret has to appear as stars even in the line that prints the settings.
  EXPECT_EQ(lines[1].message, "ami setting: {Host:127.0.0.1 Port:" + std::to_string(pbx.port()) +
                                  " Username:admin Secret:****** LogLevel:2}");
  EXPECT_EQ(log.Count(kCallback), 0u);
  // While there is no connection, a send fails at once with an error and does not wait for one.
  auto refused = slot.Send({{"Action", "Ping"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not connected to asterisk");

  // The PBX comes up: a login, the callback, and bridges followed.
  ASSERT_TRUE(pbx.Up());
  ASSERT_TRUE(log.WaitForCount(kCallback, 1));
  EXPECT_EQ(log.Count(kConnectOK), 1u);
  // Wait until the simulator itself counts the session, so that the events have a receiver.
  ASSERT_TRUE(pbx.WaitForLoggedIn(1, milliseconds(20000)));
  pbx.Emit(BridgeEventText("BridgeCreate"));
  pbx.Emit(BridgeEventText("BridgeEnter", "Local/2311@icp-00000001;1"));
  pbx.Emit(BridgeEventText("BridgeEnter", "Local/2401@paiu-00000000;2"));
  // Both entries have to be seen before the leave is sent; otherwise the later wait for one member
  // could succeed on the first entry alone.
  ASSERT_TRUE(WaitForMembers(2));
  pbx.Emit(BridgeEventText("BridgeLeave", "Local/2311@icp-00000001;1"));
  // The channel left is the one ending in ";2", whose leave is sent again after the restart.
  ASSERT_TRUE(WaitForMembers(1));
  pbx.Emit("Event: UserEvent\nPrivilege: user,all\nUserEvent: SetDND\nExtension: 2401\n");
  EXPECT_TRUE(further->WaitFor("SetDND"));

  // A restart of the PBX: the loss is reported, the next login empties the
  // registry, and the old bridge's member leaves unknown.
  pbx.Drop();
  // The second callback marks the second login. The counts that follow are totals since the start,
  // hence two for Connect OK and one for the disconnect.
  ASSERT_TRUE(log.WaitForCount(kCallback, 2));
  EXPECT_EQ(log.Count(kDisconnect), 1u);
  EXPECT_EQ(log.Count(kDisconnectFailure), 1u);
  EXPECT_EQ(log.Count(kConnectOK), 2u);
  // Read once without waiting, so the registry has to be emptied before the callback runs.
  EXPECT_EQ(bridgeRegistry().size(), 0u);
  ASSERT_TRUE(pbx.WaitForLoggedIn(1, milliseconds(20000)));
  // This channel was a member before the restart. The warning shows that its bridge is unknown to
  // the new session.
  pbx.Emit(BridgeEventText("BridgeLeave", "Local/2401@paiu-00000000;2"));
  EXPECT_TRUE(log.WaitForCount(
      {Level::Warn, std::string("BridgeLeave remove failure id: ") + kBridge + " on load"}, 1));

  for (const LogLine& line : log.Lines()) {
    EXPECT_THAT(line.message, ::testing::Not(::testing::HasSubstr(kSecret)));
    // Errors other than the two expected failures are accepted only if their text starts with "AMI
    // ".
    if (line.level == Level::Error) {
      EXPECT_THAT(line.message,
                  ::testing::AnyOf(kNetworkErrorFailure.message, kDisconnectFailure.message,
                                   ::testing::StartsWith("AMI ")));
    }
  }
  // Each failed attempt logs its Info line together with its Error line, however many retries
  // there were.
  EXPECT_EQ(log.Count(kNetworkError), log.Count(kNetworkErrorFailure));
}

}  // namespace
}  // namespace bridgewatch
