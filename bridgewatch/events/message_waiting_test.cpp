#include "bridgewatch/events/message_waiting.h"

#include <gtest/gtest.h>

namespace bridgewatch::events {
namespace {

TEST(MessageWaiting, DecodesEachFieldFromItsHeaderInAnyLetterCase) {
  ami::Message event{{"Event", "MessageWaiting"},
                     {"Privilege", "call,all"},
                     {"mailbox", "2401@default"},
                     {"Waiting", "1"},
                     {"NEW", "1"},
                     {"Old", "0"}};
  // Extension stays empty for want of a header, and Privilege and Waiting have no field to go to.
  MessageWaiting want;
  want.Event = "MessageWaiting";
  want.New = "1";
  want.Old = "0";
  want.Mailbox = "2401@default";
  EXPECT_EQ(DecodeMessageWaiting(event), want);
}

TEST(MessageWaiting, TakeExtensionFromMailbox) {
  struct Case {
    const char* mailbox;
    const char* decoded;  // Extension before TakeExtensionFromMailbox
    const char* want;
  };
  // One '@' replaces whatever was decoded, even with nothing: "@default" turns "2402" into "".
  // With none or two, "2402" stays.
  const Case cases[] = {
      {"2401@default", "", "2401"},
      {"2401@default", "2999", "2401"},
      {"2401", "", ""},
      {"2401", "2402", "2402"},
      {"@default", "2402", ""},
      {"2401@default@x", "", ""},
      {"2401@default@x", "2402", "2402"},
      {"2401@", "", "2401"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mailbox << " / " << c.decoded);
    MessageWaiting record;
    record.Extension = c.decoded;
    record.Mailbox = c.mailbox;
    record.TakeExtensionFromMailbox();
    EXPECT_EQ(record.Extension, c.want);
  }
}

}  // namespace
}  // namespace bridgewatch::events
