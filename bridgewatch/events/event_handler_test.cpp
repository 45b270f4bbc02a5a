#include "bridgewatch/events/event_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/amisession/test_support.h"

namespace bridgewatch::events {
namespace {

using amisession::testing::LogCapture;
using amisession::testing::LogLine;
using logging::Level;

// With nullopt the Extension header is absent, not empty.
ami::Message MessageWaiting(std::string_view mailbox, std::optional<std::string_view> extension) {
  ami::Message event{{"Event", "MessageWaiting"},
                     {"Privilege", "call,all"},
                     {"Mailbox", std::string(mailbox)},
                     {"Waiting", "1"},
                     {"New", "1"},
                     {"Old", "0"}};
  if (extension) event.Set("Extension", std::string(*extension));
  return event;
}

TEST(HandleSocketIO, MessageWaitingWarnsWhenNoExtensionIsNamed) {
  struct Case {
    const char* mailbox;
    std::optional<std::string_view> extension;
    bool warns;
  };
  // A mailbox with exactly one '@' decides alone, so "@default" warns despite the Extension header
  // 2401. With no '@' or two of them the header counts: "2401@default@other" passes with it and
  // warns without it.
  const Case cases[] = {
      {"2401@default", std::nullopt, false},
      {"2401", std::nullopt, true},
      {"2401", "2401", false},
      {"@default", "2401", true},
      {"@default", std::nullopt, true},
      {"2401@default@other", std::nullopt, true},
      {"2401@default@other", "2401", false},
      {"", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mailbox);
    ami::Message event = MessageWaiting(c.mailbox, c.extension);
    const ami::Message before = event;
    LogCapture log;
    LogAndRenameEvent(event, logging::ProcessLogger());
    std::vector<LogLine> want;
    if (c.warns) want.push_back({Level::Warn, "MessageWaiting error " + ami::FormatMap(event)});
    EXPECT_EQ(log.Lines(), want);
    // The voicemail check works on a decoded copy, so the extension it derives must not show up in
    // the map that later handlers see.
    EXPECT_EQ(event, before);
  }
}

TEST(HandleSocketIO, WarnLineShowsTheWholeMap) {
  ami::Message event{{"Event", "MessageWaiting"}, {"Mailbox", "2401"}, {"New", "1"}};
  LogCapture log;
  LogAndRenameEvent(event, logging::ProcessLogger());
  EXPECT_EQ(
      log.Lines(),
      (std::vector<LogLine>{
          {Level::Warn, "MessageWaiting error map[Event:MessageWaiting Mailbox:2401 New:1]"}}));
}

TEST(HandleSocketIO, RenamesOnlyTheTwoUserEvents) {
  struct Case {
    const char* user_event;
    const char* want_event;
  };
  // Only the exact spellings rename; a different case, a longer name and an empty value all leave
  // the event as UserEvent.
  const Case cases[] = {
      {"SetDND", "SetDND"},    {"WakeUpStatus", "WakeUpStatus"},
      {"setdnd", "UserEvent"}, {"SetDND2", "UserEvent"},
      {"", "UserEvent"},       {"Wakeupstatus", "UserEvent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user_event);
    ami::Message event{{"Event", "UserEvent"},
                       {"Privilege", "user,all"},
                       {"UserEvent", c.user_event},
                       {"Extension", "2401"},
                       {"State", "on"}};
    LogCapture log;
    LogAndRenameEvent(event, logging::ProcessLogger());
    EXPECT_EQ(event.Get("Event"), c.want_event);
    EXPECT_EQ(event.Get("UserEvent"), c.user_event);
    // Still five headers: the rename replaces the value of Event and adds no second one.
    EXPECT_EQ(event.size(), 5u);
    EXPECT_THAT(log.Lines(), ::testing::IsEmpty());
  }
}

TEST(HandleSocketIO, LogsQueueCallerJoinAtInfoAndStatusEventsNotAtAll) {
  ami::Message join{
      {"Event", "QueueCallerJoin"}, {"Privilege", "agent,all"}, {"CallerIDNum", "2402"},
      {"Queue", "support"},         {"Position", "1"},          {"Count", "1"}};
  ami::Message status{{"Event", "ExtensionStatus"}, {"Exten", "2401"}, {"StatusText", "Idle"}};
  ami::Message member{{"Event", "QueueMemberStatus"}, {"Queue", "support"}};
  ami::Message other{{"Event", "Hangup"}, {"Channel", "Local/2401@paiu-00000000;1"}};
  // Event names are matched in exact case, so this one logs nothing although its properly spelt
  // twin does.
  ami::Message lower{{"Event", "queuecallerjoin"}, {"Queue", "support"}};
  LogCapture log;
  for (ami::Message* event : {&join, &status, &member, &other, &lower})
    LogAndRenameEvent(*event, logging::ProcessLogger());
  // One capture spans all five events, so a line from any of the other four would fail this. The
  // map prints in key order, not in the order the headers were given.
  EXPECT_EQ(log.Lines(),
            (std::vector<LogLine>{{Level::Info,
                                   "status map[CallerIDNum:2402 Count:1 Event:QueueCallerJoin "
                                   "Position:1 Privilege:agent,all Queue:support]"}}));
}

// The captured queue call and voicemail session: one Info line per
// QueueCallerJoin, a MessageWaiting that names its mailbox passes quietly.
TEST(HandleSocketIO, CapturedStreams) {
  auto queue = amisession::testing::FixtureEvents("05-queue-call-2402.events");
  auto mwi = amisession::testing::FixtureEvents("08-userevent-mwi.rx");
  if (!queue || !mwi) GTEST_SKIP() << "captured streams not found";
  LogCapture log;
  std::vector<LogLine> want;
  for (ami::Message& event : *queue) {
    if (event.Get("Event") == "QueueCallerJoin") {
      want.push_back({Level::Info, "status " + ami::FormatMap(event)});
    }
    LogAndRenameEvent(event, logging::ProcessLogger());
  }
  ASSERT_EQ(want.size(), 1u);
  EXPECT_THAT(want[0].message, ::testing::HasSubstr(" CallerIDNum:2402 "));
  EXPECT_EQ(log.Lines(), want);

  LogCapture quiet;
  size_t renamed = 0;
  size_t waiting = 0;
  for (ami::Message& event : *mwi) {
    // The capturing session raised the user events itself, so they carry
    // its ActionID; raised by another session they arrive without one.
    event.Remove("ActionID");
    if (event.Get("Event") == "MessageWaiting") ++waiting;
    LogAndRenameEvent(event, logging::ProcessLogger());
    if (event.Get("Event") == "SetDND") ++renamed;
  }
  EXPECT_GE(waiting, 1u);
  EXPECT_EQ(renamed, 2u);
  EXPECT_THAT(quiet.Lines(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace bridgewatch::events
