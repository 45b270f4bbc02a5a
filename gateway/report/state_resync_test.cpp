// The resync's view of the PBX's lists, the order of its offers against
// live events, and each unit's latest frame kept for a new STC link.
#include "gateway/report/state_resync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "gateway/report/latest_states.h"
#include "gateway/report/reported_events.h"
#include "pkg/log/memory_writer.h"

namespace gateway::report {
namespace {

using ::testing::ElementsAre;

ami::Message State(std::string exten, std::string text) {
  return {{"Event", "ExtensionStatus"}, {"ActionID", "a"}, {"Exten", std::move(exten)},
          {"Context", "default"},       {"Status", "0"},   {"StatusText", std::move(text)}};
}

ami::Message Channel(std::string caller, std::string connected, std::string app, std::string data,
                     std::string bridge) {
  return {{"Event", "CoreShowChannel"},       {"ActionID", "b"},
          {"CallerIDNum", std::move(caller)}, {"ConnectedLineNum", std::move(connected)},
          {"Application", std::move(app)},    {"ApplicationData", std::move(data)},
          {"BridgeId", std::move(bridge)}};
}

// The reports the events ask for, as "exten status/row" texts.
std::vector<std::string> Reports(const std::vector<ami::Message>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    auto r = ReportOf(e);
    if (!r || !*r) continue;
    out.push_back((*r)->exten + " " + (*r)->status.value_or("-") + "/" + (*r)->row.value_or("-"));
  }
  return out;
}

TEST(SnapshotEvents, ExtensionStatesThenEachUnitsCallAtItsLatestStage) {
  const std::vector<ami::Message> states = {
      State("2401", "InUse"),
      State("2402", "Idle"),
      State("2404", "Unavailable"),
      State("2311", "Idle"),
      {{"Event", "ExtensionStateListComplete"}, {"EventList", "Complete"}, {"ListItems", "4"}}};
  const std::vector<ami::Message> channels = {
      // A Local channel's two halves: the bridged one wins.
      Channel("2401", "2401", "Wait", "", ""),
      Channel("2401", "2401", "Dial", "2311@icp/n", "b-1"),
      // The panel's half of the same call: no unit's channel.
      Channel("2311", "2401", "AppDial", "(Outgoing Line)", "b-1"),
      Channel("2403", "", "Queue", "alarm", ""),
      // Dialling a panel: by the connected line, or by the dial string.
      Channel("2405", "2312", "Dial", "PJSIP/2312,30", ""),
      Channel("2406", "2406", "Dial", "Local/2313@icp/n,30", ""),
      // Dialling anything else is no reported stage.
      Channel("2407", "2111", "Dial", "PJSIP/2111", ""),
      {{"Event", "CoreShowChannelsComplete"}, {"ListItems", "7"}}};
  EXPECT_THAT(Reports(SnapshotEvents(states, channels)),
              ElementsAre("2402 Idle/Idle", "2404 Unavailable/Unavailable", "2311 Idle/Idle",
                          "2401 connect/-", "2403 queue/-", "2405 dial/-", "2406 dial/-"));
}

// Answers the two list actions; `during` runs while the first is "in the
// air", as live events arrive then.
class FakePbx : public ami::Sender {
 public:
  std::vector<ami::Message> states, channels;
  std::function<void()> during;
  std::vector<std::string> asked;
  bool fail = false;

  errors::Result<ami::Reply> Send(const ami::Message& action) override {
    asked.emplace_back(action.Get("Action"));
    if (fail) return errors::Fail("not connected to asterisk");
    if (during) std::exchange(during, {})();
    ami::Reply reply{{{"Response", "Success"}}, {}};
    reply.events = action.Get("Action") == "ExtensionStateList" ? states : channels;
    return reply;
  }
};

TEST(StateResync, UnitsWithLiveReportsDuringTheResyncKeepThemAndOrderHolds) {
  FakePbx pbx;
  pbx.states = {State("2401", "Idle"), State("2402", "Idle")};
  pbx.channels = {Channel("2403", "", "Queue", "", "")};
  logging::MemoryLog log;
  std::vector<ami::Message> offered;
  StateResync resync(
      pbx, [&](const ami::Message& e) { offered.push_back(e); }, log.entries);
  // Before the resync and after it, live events are only passed on.
  resync.OfferLive(
      ami::Message{{"Event", "DialBegin"}, {"CallerIDNum", "2402"}, {"DestCallerIDNum", "2311"}});
  pbx.during = [&] {
    resync.OfferLive(ami::Message{{"Event", "BridgeEnter"}, {"CallerIDNum", "2401"}});
  };
  resync.RunOnce();
  resync.OfferLive(ami::Message{{"Event", "DialEnd"}, {"CallerIDNum", "2403"}});
  EXPECT_THAT(pbx.asked, ElementsAre("ExtensionStateList", "CoreShowChannels"));
  // 2401's live BridgeEnter is newer than the list's Idle, which is left out.
  EXPECT_THAT(Reports(offered), ElementsAre("2402 dial/-", "2401 connect/-", "2402 Idle/Idle",
                                            "2403 queue/-", "2403 Idle/-"));
  EXPECT_NE(log.out->Text().find("2 items offered, 1 left to newer events"), std::string::npos)
      << log.out->Text();
}

TEST(StateResync, AFailedListOffersNothingAndSaysWhy) {
  FakePbx pbx;
  pbx.fail = true;
  pbx.states = {State("2401", "Idle")};
  logging::MemoryLog log;
  std::vector<ami::Message> offered;
  StateResync resync(
      pbx, [&](const ami::Message& e) { offered.push_back(e); }, log.entries);
  resync.RunOnce();
  EXPECT_TRUE(offered.empty());
  EXPECT_NE(log.out->Text().find("resync: ExtensionStateList failed: not connected to asterisk"),
            std::string::npos)
      << log.out->Text();
}

// Resyncs asked for from another thread while live events flow: every
// resync runs on its own thread, and no list is offered twice per ask.
TEST(StateResync, RequestsRunOnTheResyncThreadBesideLiveEvents) {
  FakePbx pbx;
  pbx.states = {State("2401", "Idle")};
  logging::MemoryLog log;
  std::mutex mu;
  size_t listed = 0, live = 0;
  StateResync resync(
      pbx,
      [&](const ami::Message& e) {
        std::lock_guard lock(mu);
        ++(e.Get("Event") == "ExtensionStatus" ? listed : live);
      },
      log.entries);
  std::jthread events([&](std::stop_token stop) {
    const ami::Message dial{
        {"Event", "DialBegin"}, {"CallerIDNum", "2402"}, {"DestCallerIDNum", "2311"}};
    while (!stop.stop_requested()) resync.OfferLive(dial);
  });
  for (int i = 0; i < 20; ++i) {
    resync.Request();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto done = [&] { return log.out->Text().find("resync: ") != std::string::npos; };
  for (int i = 0; i < 500 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  events.request_stop();
  events.join();
  std::lock_guard lock(mu);
  EXPECT_GE(listed, 1u);
  EXPECT_LE(listed, 20u);
  EXPECT_GT(live, 0u);
}

// A link over one end of a socket pair; the sender below only notes which
// link it was given.
std::shared_ptr<netx::Link> PairLink() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  return std::make_shared<netx::Link>(netx::Fd(fds[0]));
}

TEST(LatestStates, ANewLinkGetsEachUnitsLatestFrameOnce) {
  const auto old_link = PairLink();
  const auto new_link = PairLink();
  auto slot = std::make_shared<netx::LinkSlot>(old_link);
  std::vector<std::pair<netx::Link*, std::vector<uint8_t>>> sent;
  LatestStates latest(slot, [&](netx::Link& link, std::span<const uint8_t> frame, uint32_t) {
    sent.emplace_back(&link, std::vector<uint8_t>(frame.begin(), frame.end()));
  });
  EXPECT_EQ(latest.Resend(), 0u) << "nothing reported yet";
  latest.Send(1, {1, 2});
  latest.Send(2, {2, 2});
  latest.Send(1, {1, 4});
  slot->Set(new_link);
  EXPECT_EQ(latest.Resend(), 2u);
  ASSERT_EQ(sent.size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sent[i].first, old_link.get());
  EXPECT_EQ(sent[3], std::make_pair(new_link.get(), std::vector<uint8_t>{1, 4}));
  EXPECT_EQ(sent[4], std::make_pair(new_link.get(), std::vector<uint8_t>{2, 2}));
}

}  // namespace
}  // namespace gateway::report
