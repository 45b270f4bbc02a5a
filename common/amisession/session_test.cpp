#include "common/amisession/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridgewatch/bridges/registry.h"
#include "bridgewatch/session_plugs.h"
#include "common/amisession/test_support.h"

namespace amisession {
namespace {

// The registry the session under test keeps.
bridgewatch::bridges::BridgeRegistry& bridgeRegistry() {
  static bridgewatch::bridges::BridgeRegistry* registry = new bridgewatch::bridges::BridgeRegistry;
  return *registry;
}
void ClearBridge() {
  bridgewatch::bridges::ClearBridge(bridgeRegistry());
}

using logging::Level;
using testing::LogCapture;
using testing::LogLine;

TEST(ClientSettings, ComeFromTheConfigurationWithLogLevelError) {
  configs::Config config;
  config.AsteriskAMIHost = "127.0.0.1";
  config.AsteriskAMIPort = "5038";
  config.AsteriskAMIUser = "admin";
  config.AsteriskAMISecret = "s3cret";
  ami::Settings base;
  // The configuration has no retry delay, so the 50 ms must come through from `base`, while
  // connect_timeout, set nowhere, must keep its default.
  base.retry_delay = std::chrono::milliseconds(50);
  ami::Settings settings = ClientSettings(config, base);
  EXPECT_EQ(settings.host, "127.0.0.1");
  EXPECT_EQ(settings.port, "5038");
  EXPECT_EQ(settings.username, "admin");
  EXPECT_EQ(settings.secret, "s3cret");
  EXPECT_EQ(settings.log_level, 2);
  EXPECT_EQ(settings.retry_delay, std::chrono::milliseconds(50));
  EXPECT_EQ(settings.connect_timeout, ami::Settings{}.connect_timeout);

  EXPECT_EQ(SettingsText(settings),
            "{Host:127.0.0.1 Port:5038 Username:admin Secret:****** LogLevel:2}");
  // A secret of another length must give the very same text, so the line does not show how long it
  // is.
  settings.secret = "a-much-longer-secret";
  EXPECT_EQ(SettingsText(settings),
            "{Host:127.0.0.1 Port:5038 Username:admin Secret:****** LogLevel:2}");
}

// Runs one connection report through the listener.
struct ConnectRun {
  std::vector<std::string> calls;
  std::vector<LogLine> lines;
};

ConnectRun Report(int status) {
  ConnectRun run;
  ami::ConnectListener listener = ConnectListener(
      logging::ProcessLogger(), [&] { run.calls.push_back("on_login"); },
      [&] { run.calls.push_back("callback"); });
  // Starts after the listener is built, so only lines from the call below are recorded. They are
  // copied out before the capture ends, since its end clears them.
  LogCapture log;
  listener(status);
  run.lines = log.Lines();
  return run;
}

TEST(ConnectListener, ReportsEveryStatusAndRunsTheCallbackAfterLogin) {
  struct Case {
    int status;
    std::vector<std::string> calls;
    std::vector<LogLine> lines;
  };
  // Status 0 runs both callbacks in order and logs one line. Every other status runs neither and
  // adds an error line with the same text in brackets; 7 shows what a number without a text of its
  // own gives.
  const std::vector<Case> cases = {
      {0, {"on_login", "callback"}, {{Level::Info, "ami connect on Connect OK"}}},
      {2,
       {},
       {{Level::Info, "ami connect on Network Error"},
        {Level::Error, "ami connect failure [Network Error]"}}},
      {3,
       {},
       {{Level::Info, "ami connect on Network Disconnect Error"},
        {Level::Error, "ami connect failure [Network Disconnect Error]"}}},
      {1,
       {},
       {{Level::Info, "ami connect on Password Error"},
        {Level::Error, "ami connect failure [Password Error]"}}},
      {7,
       {},
       {{Level::Info, "ami connect on Unknown Error"},
        {Level::Error, "ami connect failure [Unknown Error]"}}},
  };
  for (const Case& c : cases) {
    // Names the failing case by its last expected line, so each case needs at least one.
    SCOPED_TRACE(c.lines.back().message);
    ConnectRun run = Report(c.status);
    EXPECT_EQ(run.calls, c.calls);
    EXPECT_EQ(run.lines, c.lines);
  }
}

// Collects what the further handlers saw, from their own threads.
class Seen {
 public:
  // Event and thread id go in under one lock, so whoever sees n events also finds the threads that
  // brought them.
  void Add(const ami::Message& event) {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    threads_.insert(std::this_thread::get_id());
    changed_.notify_all();
  }
  // Succeeds with n events or more. ASSERT_TRUE leaves only this function, so after a time-out the
  // test is marked as failed but its next lines still run.
  void WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return events_.size() >= n; }));
  }
  // Returns a copy, which the caller can read without the lock while handlers still add events.
  std::vector<ami::Message> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::set<std::thread::id> threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<ami::Message> events_;
  std::set<std::thread::id> threads_;
};

TEST(EventListener, FurtherHandlersRunEachOnATaskOfItsOwnAfterTheDaemonsHandler) {
  // Shared with the handlers' tasks, which may outlive this test by a little.
  struct Shared {
    Seen seen;
    std::mutex gate;  // further handlers wait here: nobody waits for them
  };
  auto shared = std::make_shared<Shared>();
  // Taken before the listener runs. If the listener waited for its further handlers, it would hang
  // here, as they cannot finish until the gate opens.
  std::unique_lock closed(shared->gate);
  std::thread::id handler_thread;
  auto further = [shared](const ami::Message& event) {
    std::lock_guard pass(shared->gate);
    shared->seen.Add(event);
  };
  ami::EventListener listener = EventListener(
      [&](ami::Message& event) {
        handler_thread = std::this_thread::get_id();
        event.Set("Event", "Renamed");
      },
      {further, further});

  ami::Message event{{"Event", "UserEvent"}, {"A", "1"}};
  listener(event);  // returns with both further handlers still blocked
  EXPECT_EQ(handler_thread, std::this_thread::get_id());
  // Both handler threads exist by now and neither can have ended, so their ids must differ. Had
  // one ended before the other began, its id could have been used again and the count of 2 below
  // would not be certain.
  closed.unlock();
  shared->seen.WaitFor(2);

  const ami::Message want{{"Event", "Renamed"}, {"A", "1"}};
  // Both handlers see "Renamed", so their shared copy was made after the daemon's handler changed
  // the event.
  EXPECT_THAT(shared->seen.events(), ::testing::ElementsAre(want, want));
  auto threads = shared->seen.threads();
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(BridgewatchSession, HandlersSeeTheRegistryAndTheRenamedEvent) {
  ClearBridge();
  auto seen = std::make_shared<Seen>();
  SessionPlugs plugs = bridgewatch::BridgewatchPlugs(
      bridgeRegistry(), logging::ProcessLogger(), nullptr, {[seen](const ami::Message& event) {
        // The bridge handler has finished with the event before this starts.
        ami::Message noted = event;
        noted.Set("Registered", std::to_string(bridgeRegistry().size()));
        seen->Add(noted);
      }});
  ami::EventListener listener = EventListener(std::move(plugs.handle), std::move(plugs.further));
  ami::Message create{
      {"Event", "BridgeCreate"}, {"BridgeUniqueid", "b-1"}, {"BridgeType", "basic"}};
  listener(create);
  seen->WaitFor(1);
  ami::Message dnd{{"Event", "UserEvent"}, {"UserEvent", "SetDND"}, {"State", "on"}};
  listener(dnd);
  seen->WaitFor(2);
  auto events = seen->events();
  EXPECT_EQ(events[0].Get("Registered"), "1");
  EXPECT_EQ(events[1].Get("Event"), "SetDND");
  EXPECT_EQ(events[1].Get("UserEvent"), "SetDND");
  ClearBridge();
}

TEST(BridgewatchSession, LoginEmptiesTheRegistryBeforeTheCallback) {
  ClearBridge();
  bridgeRegistry().Store("b-1", {});
  size_t at_callback = 99;
  SessionPlugs plugs =
      bridgewatch::BridgewatchPlugs(bridgeRegistry(), logging::ProcessLogger(),
                                    [&] { at_callback = bridgeRegistry().size(); }, {});
  ami::ConnectListener listener = ConnectListener(
      logging::ProcessLogger(), std::move(plugs.on_login), std::move(plugs.callback));
  listener(ami::kNetworkDisconnect);
  EXPECT_EQ(bridgeRegistry().size(), 1u);  // kept between a loss and the next login
  EXPECT_EQ(at_callback, 99u);
  listener(ami::kConnectOK);
  EXPECT_EQ(at_callback, 0u);
}

}  // namespace
}  // namespace amisession
