/*
 * Drives the bridge registry with hand-made and captured AMI events and compares the content and
 * the log lines that result. The tests that touch the registry share one for the whole process, so
 * each clears it before its first event. Small builders make events and wrap them as steps, which
 * a table of cases runs in order; the content is read back as short texts to keep the expected
 * values readable. The decoding and text tests work on single records and need no registry.
 */
#include "bridgewatch/bridges/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/amisession/test_support.h"

namespace bridgewatch::bridges {
namespace {

// The registry the session under test keeps.
BridgeRegistry& bridgeRegistry() {
  // Created on first use and never deleted, so nothing that runs at process exit can find it
  // destroyed.
  static BridgeRegistry* registry = new BridgeRegistry;
  return *registry;
}
void handleAMIBridge(const ami::Message& event) {
  // The warnings go to the process logger, where the LogCapture of a test picks them up.
  bridges::handleAMIBridge(bridgeRegistry(), event, logging::ProcessLogger());
}
void ClearBridge() {
  bridges::ClearBridge(bridgeRegistry());
}

using amisession::testing::LogCapture;
using amisession::testing::LogLine;
using logging::Level;

// Also the bridge of the captured stream in the last test below, so it has to stay equal to the
// one recorded there.
constexpr char kIdA[] = "18c97e1f-6263-4497-a270-ed5acff6b205";
constexpr char kIdB[] = "5d0c8a5e-2b8e-4b7b-9f3e-7a1d2c3b4a59";

// The count stays "0" even for entries: the registry takes the members from the events and never
// from this header.
ami::Message Bridge(std::string_view event, std::string_view id, std::string_view type = "basic") {
  return {{"Event", std::string(event)},         {"Privilege", "call,all"},
          {"BridgeUniqueid", std::string(id)},   {"BridgeType", std::string(type)},
          {"BridgeTechnology", "simple_bridge"}, {"BridgeNumChannels", "0"}};
}

// The defaults pass the filters for type and caller name, so a case spells out only what it wants
// to be different.
ami::Message Member(std::string_view event, std::string_view id, std::string_view channel,
                    std::string_view uniqueid = "1797739338.1", std::string_view type = "basic",
                    std::string_view caller_name = "2401") {
  ami::Message m = Bridge(event, id, type);
  m.Set("Channel", std::string(channel));
  m.Set("ChannelState", "6");
  m.Set("ChannelStateDesc", "Up");
  m.Set("CallerIDNum", "2401");
  m.Set("CallerIDName", std::string(caller_name));
  m.Set("ConnectedLineNum", "2311");
  m.Set("Uniqueid", std::string(uniqueid));
  return m;
}

using Step = std::function<void()>;

// The step owns its event, and nothing reaches the registry until the step is called.
Step On(ami::Message event) {
  return [event = std::move(event)] { handleAMIBridge(event); };
}
Step Clear() {
  return [] { ClearBridge(); };
}

// Each bridge's members as "channel: X, uniqueid: Y\n" texts.
using Content = std::map<std::string, std::vector<std::string>>;

Content Current() {
  Content out;
  for (const auto& [id, members] : bridgeRegistry().Snapshot()) {
    // Made before the loop, so a bridge without members appears with an empty list and differs
    // from an absent one.
    auto& texts = out[id];
    for (const auto& member : members) texts.push_back(member.String());
  }
  return out;
}

// Fills just the two fields that String prints.
BridgeEvent Record(std::string_view channel, std::string_view uniqueid) {
  BridgeEvent record;
  record.Channel = channel;
  record.Uniqueid = uniqueid;
  return record;
}

// The default identifier equals that of Member, so M("A") is the text of a plain entry of channel
// "A".
std::string M(std::string_view channel, std::string_view uniqueid = "1797739338.1") {
  return Record(channel, uniqueid).String();
}

// The full text has to match, as captured lines are compared for equality.
LogLine EnterWarn(std::string_view id) {
  return {Level::Warn, "BridgeEnter add failure id: " + std::string(id) + " on load"};
}
LogLine LeaveWarn(std::string_view id) {
  return {Level::Warn, "BridgeLeave remove failure id: " + std::string(id) + " on load"};
}

// One row of the state table: the steps run in order on an empty registry, then the content and
// the log are compared whole. Empty `lines` therefore means that nothing at all was logged.
struct Case {
  std::string name;
  std::vector<Step> steps;
  Content want;
  std::vector<LogLine> lines;
};

TEST(HandleAMIBridge, StateTable) {
  // Some rows show more than their name says. In the double entry, A comes in as "1" and "2" and
  // leaves as "3": the entry "1" goes, because the channel is matched and not the identifier. In
  // the row of other types, B's bridge was never stored, yet its enter and leave give no warning,
  // because the filters come before the lookup. In the row with the clear, the final destroy is
  // silent while the leave and the enter before it warn.
  const Case cases[] = {
      {"create gives an empty bridge", {On(Bridge("BridgeCreate", kIdA))}, {{kIdA, {}}}, {}},
      {"two enter, first leaves",
       {On(Bridge("BridgeCreate", kIdA)), On(Member("BridgeEnter", kIdA, "A")),
        On(Member("BridgeEnter", kIdA, "B")), On(Member("BridgeLeave", kIdA, "A"))},
       {{kIdA, {M("B")}}},
       {}},
      {"both leave: present with no members",
       {On(Bridge("BridgeCreate", kIdA)), On(Member("BridgeEnter", kIdA, "A")),
        On(Member("BridgeEnter", kIdA, "B")), On(Member("BridgeLeave", kIdA, "A")),
        On(Member("BridgeLeave", kIdA, "B"))},
       {{kIdA, {}}},
       {}},
      {"destroy removes the bridge",
       {On(Bridge("BridgeCreate", kIdA)), On(Member("BridgeEnter", kIdA, "A")),
        On(Member("BridgeLeave", kIdA, "A")), On(Bridge("BridgeDestroy", kIdA))},
       {},
       {}},
      {"leaving the middle member keeps the order",
       {On(Bridge("BridgeCreate", kIdA)), On(Member("BridgeEnter", kIdA, "A")),
        On(Member("BridgeEnter", kIdA, "B")), On(Member("BridgeEnter", kIdA, "C")),
        On(Member("BridgeLeave", kIdA, "B"))},
       {{kIdA, {M("A"), M("C")}}},
       {}},
      {"a channel entering twice leaves its first entry only",
       {On(Bridge("BridgeCreate", kIdA)), On(Member("BridgeEnter", kIdA, "A", "1")),
        On(Member("BridgeEnter", kIdA, "A", "2")), On(Member("BridgeLeave", kIdA, "A", "3"))},
       {{kIdA, {M("A", "2")}}},
       {}},
      {"enter of an unknown bridge warns and creates nothing",
       {On(Member("BridgeEnter", kIdA, "A"))},
       {},
       {EnterWarn(kIdA)}},
      {"leave of an unknown bridge warns",
       {On(Member("BridgeLeave", kIdA, "A"))},
       {},
       {LeaveWarn(kIdA)}},
      {"leave of a channel the bridge lacks changes nothing",
       {On(Bridge("BridgeCreate", kIdA)), On(Member("BridgeEnter", kIdA, "A")),
        On(Member("BridgeLeave", kIdA, "Z"))},
       {{kIdA, {M("A")}}},
       {}},
      {"create drops the members of a bridge present",
       {On(Bridge("BridgeCreate", kIdA)), On(Member("BridgeEnter", kIdA, "A")),
        On(Bridge("BridgeCreate", kIdA))},
       {{kIdA, {}}},
       {}},
      {"destroy of an absent bridge is no error", {On(Bridge("BridgeDestroy", kIdA))}, {}, {}},
      {"bridges are kept apart",
       {On(Bridge("BridgeCreate", kIdA)), On(Bridge("BridgeCreate", kIdB)),
        On(Member("BridgeEnter", kIdA, "A")), On(Member("BridgeEnter", kIdB, "B")),
        On(Bridge("BridgeDestroy", kIdA))},
       {{kIdB, {M("B")}}},
       {}},
      {"other bridge types pass unseen, letter case included",
       {On(Bridge("BridgeCreate", kIdA)), On(Bridge("BridgeCreate", kIdB, "holding")),
        On(Member("BridgeEnter", kIdA, "A", "1", "Basic")),
        On(Member("BridgeEnter", kIdA, "B", "1", "")),
        On(Member("BridgeEnter", kIdB, "C", "1", "holding")),
        On(Member("BridgeLeave", kIdB, "C", "1", "BASIC"))},
       {{kIdA, {}}},
       {}},
      {"conference members pass unseen",
       {On(Bridge("BridgeCreate", kIdA)),
        On(Member("BridgeEnter", kIdA, "A", "1", "basic", "conference")),
        On(Member("BridgeEnter", kIdB, "B", "1", "basic", "conference")),
        On(Member("BridgeEnter", kIdA, "C", "1", "basic", "Conference"))},
       {{kIdA, {M("C", "1")}}},
       {}},
      {"event names are compared with letter case",
       {On(Bridge("bridgecreate", kIdA)), On(Bridge("BridgeCreate", kIdB)),
        On(Member("Bridgeenter", kIdB, "A")), On(Bridge("Bridgedestroy", kIdB))},
       {{kIdB, {}}},
       {}},
      {"members of bridges from before a clear yield the warnings",
       {On(Bridge("BridgeCreate", kIdA)), On(Member("BridgeEnter", kIdA, "A")),
        On(Member("BridgeEnter", kIdA, "B")), Clear(), On(Member("BridgeLeave", kIdA, "A")),
        On(Member("BridgeEnter", kIdA, "C")), On(Bridge("BridgeDestroy", kIdA))},
       {},
       {LeaveWarn(kIdA), EnterWarn(kIdA)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous row left, before the capture of this row begins.
    ClearBridge();
    // A fresh capture for each row, so its lines are compared without those of earlier rows.
    LogCapture log;
    for (const Step& step : c.steps) step();
    EXPECT_EQ(Current(), c.want);
    EXPECT_EQ(log.Lines(), c.lines);
  }
  // The last row may leave bridges behind, and the registry outlives this test.
  ClearBridge();
}

TEST(HandleAMIBridge, MemberIdentifierIsDecodedInAnyLetterCase) {
  ClearBridge();
  handleAMIBridge(Bridge("BridgeCreate", kIdA));
  // Built with an empty identifier, which is then removed: left in place, the exact spelling would
  // win over the lower-case header set next.
  ami::Message enter = Member("BridgeEnter", "", "A");
  enter.Remove("BridgeUniqueid");
  enter.Set("bridgeuniqueid", kIdA);
  handleAMIBridge(enter);
  // The member lands in the bridge because Enter takes the identifier from the decoded record.
  // Read as empty, it would have named an unknown bridge and left this one without members.
  EXPECT_EQ(Current(), (Content{{kIdA, {M("A")}}}));
  ClearBridge();
}

TEST(BridgeEvent, DecodesEachFieldFromItsHeaderInAnyLetterCase) {
  // Mixes spellings on purpose. The connected line and Linkedid headers match no field of the
  // record.
  ami::Message event{{"EVENT", "BridgeEnter"},           {"bridgeUniqueid", kIdA},
                     {"channel", "PJSIP/2401-0000002a"}, {"ChannelState", "6"},
                     {"channelstatedesc", "Up"},         {"CallerIDNum", "2401"},
                     {"CallerIDName", "<unknown>"},      {"ConnectedLineNum", "2311"},
                     {"ConnectedLineName", "ICP"},       {"BridgeType", "basic"},
                     {"BridgeNumChannels", "2"},         {"Uniqueid", "1797739338.1"},
                     {"Linkedid", "1797739338.0"}};
  BridgeEvent want = Record("PJSIP/2401-0000002a", "1797739338.1");
  want.Event = "BridgeEnter";
  want.BridgeUniqueid = kIdA;
  want.ChannelState = "6";
  want.ChannelStateDesc = "Up";
  want.CallerIDNum = "2401";
  want.CallerIDName = "<unknown>";
  want.BridgeType = "basic";
  want.BridgeNumChannels = "2";
  // Equality covers all the fields, so this also checks that the two connected line fields, not
  // set in `want`, stay empty.
  EXPECT_EQ(DecodeBridgeEvent(event), want);
  EXPECT_EQ(DecodeBridgeEvent({}), BridgeEvent{});
}

TEST(BridgeEvent, ExactSpellingWinsOverOtherLetterCase) {
  // The exact name wins whether it comes second, as here, or first, as in the next line.
  EXPECT_EQ(DecodeBridgeEvent({{"channel", "low"}, {"Channel", "exact"}}).Channel, "exact");
  EXPECT_EQ(DecodeBridgeEvent({{"Channel", "exact"}, {"CHANNEL", "up"}}).Channel, "exact");
  // With no exact spelling present, the earliest header in the message is taken.
  EXPECT_EQ(DecodeBridgeEvent({{"channel", "first"}, {"CHANNEL", "second"}}).Channel, "first");
}

TEST(BridgeEvent, String) {
  EXPECT_EQ(Record("Local/2311@icp-00000001;1", "1797739338.2").String(),
            "channel: Local/2311@icp-00000001;1, uniqueid: 1797739338.2\n");
  // An empty record still prints both labels.
  EXPECT_EQ(BridgeEvent{}.String(), "channel: , uniqueid: \n");
}

// The bridge events of captured calls: every bridge comes and goes within
// the stream, with its members in order of entry while it stands.
TEST(HandleAMIBridge, CapturedCalls) {
  for (const char* name : {"04-call-2401-2311.events", "04d-call-2401-2311-caller-hangs-up.events",
                           "05-queue-call-2402.events", "04b-call-2403-2312-noanswer.events",
                           "04c-call-2404-2313-busy.events"}) {
    SCOPED_TRACE(name);
    auto events = amisession::testing::FixtureEvents(name);
    // Skipping ends the whole test, so one missing stream also leaves out the names after it.
    if (!events) GTEST_SKIP() << "captured streams not found";
    ClearBridge();
    LogCapture log;
    // The largest member count seen in any bridge of this stream.
    size_t most = 0;
    for (const ami::Message& event : *events) {
      handleAMIBridge(event);
      // Looked at after each event: at the end of the stream the bridges are gone, and a list that
      // had grown too long would go unnoticed.
      for (const auto& [id, members] : bridgeRegistry().Snapshot()) {
        most = std::max(most, members.size());
      }
    }
    EXPECT_EQ(bridgeRegistry().size(), 0u);
    // No warning means that no basic, non-conference enter or leave in the stream named a bridge
    // the registry did not know.
    EXPECT_THAT(log.Lines(), ::testing::IsEmpty());
    // A third member would mean that a leave was missed or an entry was counted twice.
    EXPECT_LE(most, 2u);
  }
}

TEST(HandleAMIBridge, CapturedCallHoldsBothChannelsInOrderOfEntry) {
  auto events = amisession::testing::FixtureEvents("04-call-2401-2311.events");
  if (!events) GTEST_SKIP() << "captured streams not found";
  ClearBridge();
  int entered = 0;
  for (const ami::Message& event : *events) {
    handleAMIBridge(event);
    // Stops right after the second enter, while both channels are still in the bridge. The count
    // goes by event name alone, whatever the type of the bridge.
    if (event.Get("Event") == "BridgeEnter" && ++entered == 2) break;
  }
  // The channel ending in ";1" entered first, and the list keeps that order.
  EXPECT_EQ(Current(), (Content{{kIdA,
                                 {M("Local/2311@icp-00000001;1", "1797739338.2"),
                                  M("Local/2401@paiu-00000000;2", "1797739338.1")}}}));
  // Needed because the stream was cut short and its bridge is still stored.
  ClearBridge();
}

}  // namespace
}  // namespace bridgewatch::bridges
