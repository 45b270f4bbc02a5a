// bridgewatch's resync against the PBX simulator over loopback: the
// bridges under way come back into an emptied registry, conferences and
// other bridge types stay out, and a bridge live events named meanwhile is
// left to them.
#include "bridgewatch/bridges/bridge_resync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "pkg/ami/client.h"
#include "pkg/log/memory_writer.h"
#include "tools/pbxsim/server.h"

namespace bridgewatch::bridges {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;

// One text per member, so that a single matcher checks the order and the caller number together:
// channel "PJSIP/2402-00000003" with number "2402" gives "PJSIP/2402-00000003 2402".
std::vector<std::string> Channels(const std::vector<BridgeEvent>& members) {
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(m.Channel + " " + m.CallerIDNum);
  return names;
}

class BridgeResyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server must be up before the settings are built, because they read the port it was
    // given.
    ASSERT_TRUE(pbx_.Start());
    ami::Settings settings{.host = "127.0.0.1",
                           .port = std::to_string(pbx_.port()),
                           .username = "admin",
                           .secret = "s3cret"};
    client_ = std::make_unique<ami::Client>(settings, log_.entries);
    client_->Connect();
    // The login runs in the background, so it is polled: at most 500 waits of 10 ms, about five
    // seconds. The assertion after the loop reports a login that never came.
    for (int i = 0; i < 500 && !client_->Connected(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(client_->Connected());
  }

  // Port 0 takes any free port. Members are destroyed in reverse order, so the client goes before
  // the log it writes to and the server it talks to.
  pbxsim::Server pbx_{pbxsim::Options{.port = 0}};
  logging::MemoryLog log_;
  std::unique_ptr<ami::Client> client_;
  BridgeRegistry registry_;
};

TEST_F(BridgeResyncTest, TheBridgesUnderWayComeBack) {
  // The last channel names no bridge, so these four channels make two bridges: b-1 with two
  // members and b-2 with one.
  pbx_.SetChannels({{.name = "PJSIP/2401-00000001", .caller_id_num = "2401", .bridge_id = "b-1"},
                    {.name = "PJSIP/2311-00000002", .caller_id_num = "2311", .bridge_id = "b-1"},
                    {.name = "PJSIP/2402-00000003", .caller_id_num = "2402", .bridge_id = "b-2"},
                    {.name = "PJSIP/2403-00000004", .caller_id_num = "2403"}});
  // A leftover that the clearing has to remove; if it stayed, the size below would be 3 and not 2.
  registry_.Store("stale", {});
  ClearBridge(registry_);  // as each login does
  BridgeResync resync(registry_, *client_, log_.entries);
  resync.RunOnce();
  auto got = registry_.Snapshot();
  // An assertion, not an expectation: the lookups with [] below would quietly insert an empty
  // entry for a missing bridge, and [1] would then read past its end.
  ASSERT_EQ(got.size(), 2u) << log_.out->Text();
  EXPECT_THAT(Channels(got["b-1"]),
              ElementsAre("PJSIP/2401-00000001 2401", "PJSIP/2311-00000002 2311"));
  EXPECT_THAT(Channels(got["b-2"]), ElementsAre("PJSIP/2402-00000003 2402"));
  // The count is kept as the text of its header, and b-1 has two channels.
  EXPECT_EQ(got["b-1"][1].BridgeNumChannels, "2");
  EXPECT_EQ(got["b-1"][0].BridgeType, "basic");
  EXPECT_NE(log_.out->Text().find("resync: 2 bridges from the PBX; 2 applied, 0 left"),
            std::string::npos)
      << log_.out->Text();
}

// The list item and its member replies are turned into events that go through the same handler as
// live ones, so one set of filters decides for both.
TEST(BridgeEvents, ConferenceMembersStayOutAsTheirEventsWould) {
  const ami::Message item{
      {"Event", "BridgeListItem"}, {"BridgeUniqueid", "c-1"}, {"BridgeType", "basic"}};
  // Of these three replies the first is dropped for its caller name and the last closes the list,
  // which leaves one member for c-1.
  const std::vector<ami::Message> members = {
      {{"Event", "BridgeInfoChannel"}, {"Channel", "PJSIP/2401-1"}, {"CallerIDName", "conference"}},
      {{"Event", "BridgeInfoChannel"}, {"Channel", "PJSIP/2402-2"}, {"CallerIDName", "x"}},
      {{"Event", "BridgeInfoComplete"}, {"ListItems", "2"}}};
  logging::MemoryLog log;
  BridgeRegistry registry;
  for (const auto& e : BridgeEvents(item, members)) handleAMIBridge(registry, e, log.entries);
  EXPECT_THAT(registry.Snapshot(), ElementsAre(Pair("c-1", ::testing::SizeIs(1))));
  const ami::Message holding{
      {"Event", "BridgeListItem"}, {"BridgeUniqueid", "h-1"}, {"BridgeType", "holding"}};
  // The same members under a holding bridge add nothing, so the size stays at the one bridge
  // stored above.
  for (const auto& e : BridgeEvents(holding, members)) handleAMIBridge(registry, e, log.entries);
  EXPECT_EQ(registry.size(), 1u) << "only basic bridges";
}

// Answers BridgeList with one bridge and lets a live event through while
// the list is "in the air".
class LivePbx : public ami::Sender {
 public:
  std::function<void()> during;
  errors::Result<ami::Reply> Send(const ami::Message& action) override {
    if (action.Get("Action") == "BridgeList") {
      // Swapped for an empty function before it is called, so the hook runs for one BridgeList
      // only. It runs before the reply is returned: the live event is handled first, and the list
      // that still names b-1 arrives after it.
      if (during) std::exchange(during, {})();
      return ami::Reply{
          {{"Response", "Success"}},
          {{{"Event", "BridgeListItem"}, {"BridgeUniqueid", "b-1"}, {"BridgeType", "basic"}}}};
    }
    // Whatever else is asked gets the two members of b-1.
    return ami::Reply{{{"Response", "Success"}},
                      {{{"Event", "BridgeInfoChannel"}, {"Channel", "PJSIP/2401-1"}},
                       {{"Event", "BridgeInfoChannel"}, {"Channel", "PJSIP/2311-2"}}}};
  }
};

TEST(BridgeResync, ABridgeNamedByALiveEventMeanwhileIsLeftToIt) {
  LivePbx pbx;
  logging::MemoryLog log;
  BridgeRegistry registry;
  BridgeResync resync(registry, pbx, log.entries);
  auto handle = [&](ami::Message& e) { handleAMIBridge(registry, e, log.entries); };
  // Set after the resync is built, since the hook offers its event to that object.
  pbx.during = [&] {
    ami::Message destroy{
        {"Event", "BridgeDestroy"}, {"BridgeUniqueid", "b-1"}, {"BridgeType", "basic"}};
    resync.OfferLive(destroy, handle);
  };
  resync.RunOnce();
  // Had the list been applied, b-1 would be back with two members and no later event to remove it.
  EXPECT_EQ(registry.size(), 0u) << "the bridge ended after the list was made";
  EXPECT_NE(log.out->Text().find("0 applied, 1 left to newer events"), std::string::npos)
      << log.out->Text();
}

}  // namespace
}  // namespace bridgewatch::bridges
