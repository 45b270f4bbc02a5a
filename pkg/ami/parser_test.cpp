/*
 * Feeds bytes to a Parser and compares the messages that come out, first with short hand-written
 * streams for the header rules and the size limit, then with recorded captures. The data takes one
 * path: Feed, then NextLine until the greeting is whole where there is one, then Next until it
 * gives false. That order matters, since the greeting is a line of its own and not part of a
 * message. The replay tests fail when their fixture is absent, so a run without captures can't
 * pass for a good one.
 */
#include "pkg/ami/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/ami/fixture_replay.h"

namespace ami {
namespace {

// Parses everything fed so far; stops at the first protocol error.
std::vector<Message> Drain(Parser& parser) {
  std::vector<Message> out;
  Message m;
  for (;;) {
    auto next = parser.Next(m);
    if (!next) {
      // ADD_FAILURE marks the test as failed but lets it go on; the ASSERT_ macros can't be used
      // here, as they return nothing from a function that must return a value.
      ADD_FAILURE() << "protocol error: " << next.error().message();
      return out;
    }
    if (!*next) return out;
    // Copied, not moved: m goes back into Next, which swaps its storage with the parser's for
    // reuse.
    out.push_back(m);
  }
}

// Feeds the chunks one by one and drains after each, as a reading loop would. With skip_greeting
// the first line is taken off by NextLine before Next is called at all; bytes behind the greeting
// in the same chunk are parsed in that same turn.
std::vector<Message> ParseChunks(const std::vector<std::string>& chunks, bool skip_greeting) {
  Parser parser;
  std::vector<Message> out;
  bool greeted = !skip_greeting;
  for (const auto& chunk : chunks) {
    parser.Feed(chunk);
    if (!greeted) {
      std::string line;
      auto got = parser.NextLine(line);
      EXPECT_TRUE(got.has_value());
      // The greeting is still incomplete, so more bytes are needed. Fed a byte at a time, this is
      // the way out for each chunk up to the LF that ends the line.
      if (!got || !*got) continue;
      greeted = true;
    }
    auto more = Drain(parser);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

struct HeaderCase {
  const char* title;
  std::string wire;
  std::vector<Message> want;
};

TEST(ParserTest, HeaderRules) {
  const std::vector<HeaderCase> cases = {
      {"blanks trimmed around names and values",
       "  Event  :   Hangup   \r\n\tChannel:\tPJSIP/2401-1\t\r\n\r\n",
       {Message{{"Event", "Hangup"}, {"Channel", "PJSIP/2401-1"}}}},
      {"every dash removed from names, none from values",
       "Event: Hangup\r\nCause-txt: Normal-Clearing\r\n-X-Y-: a-b\r\n- Z -: c\r\n\r\n",
       {Message{{"Event", "Hangup"}, {"Causetxt", "Normal-Clearing"}, {"XY", "a-b"}, {"Z", "c"}}}},
      {"colons after the first stay in the value",
       "Event: X\r\nAppData: Local/2311@icp:x:y\r\nTime:12:00:01\r\n\r\n",
       {Message{{"Event", "X"}, {"AppData", "Local/2311@icp:x:y"}, {"Time", "12:00:01"}}}},
      {"repeated headers joined by a line feed, in order",
       "Response: Success\r\nOutput: \r\nOutput: line 1\r\nOutput: line 2\r\n\r\n",
       {Message{{"Response", "Success"}, {"Output", "\nline 1\nline 2"}}}},
      {"empty values come as name, colon and a blank",
       "Event: Newchannel\r\nAccountCode: \r\nExten:\r\n\r\n",
       {Message{{"Event", "Newchannel"}, {"AccountCode", ""}, {"Exten", ""}}}},
      {"LF-only line ends",
       "Event: A\nX: 1\n\nEvent: B\n\n",
       {Message{{"Event", "A"}, {"X", "1"}}, Message{{"Event", "B"}}}},
      {"a bare LF before CRLF CRLF ends the line, the extra CRLF is an empty message",
       "Response: Success\r\nMessage: Message remove successful\n\r\n\r\nEvent: "
       "MessageWaiting\r\n\r\n",
       {Message{{"Response", "Success"}, {"Message", "Message remove successful"}},
        Message{{"Event", "MessageWaiting"}}}},
      {"a bare CR inside a value is kept",
       "Event: UserEvent\r\nFoo: bar\rEvent: Injected\r\n\r\n",
       {Message{{"Event", "UserEvent"}, {"Foo", "bar\rEvent: Injected"}}}},
      {"stray blank lines are empty messages and skipped",
       "\r\n\r\n\nEvent: A\r\n\r\n\r\n\r\n",
       {Message{{"Event", "A"}}}},
      {"lines without a colon are skipped",
       "garbage\r\nEvent: A\r\n--END COMMAND--\r\n\r\nonly garbage\r\n\r\n",
       {Message{{"Event", "A"}}}},
  };
  // A new parser for each case keeps leftovers of one out of the next. The comparison covers the
  // number and order of messages as well as their headers.
  for (const auto& c : cases) {
    Parser parser;
    parser.Feed(c.wire);
    EXPECT_EQ(Drain(parser), c.want) << c.title;
  }
}

TEST(ParserTest, MissingHeaderReadsEmpty) {
  Parser parser;
  parser.Feed("Event: Hangup\r\n\r\n");
  Message m;
  ASSERT_TRUE(parser.Next(m).value());
  // Get gives "" both for an absent header and for an empty one such as "Exten:"; only Has tells
  // them apart.
  EXPECT_EQ(m.Get("Channel"), "");
  EXPECT_FALSE(m.Has("Channel"));
}

TEST(ParserTest, CountsSkippedLines) {
  Parser parser;
  parser.Feed("junk\r\nEvent: A\r\nmore junk\r\n\r\n");
  Message m;
  ASSERT_TRUE(parser.Next(m).value());
  // "junk" and "more junk" make two. Taking the count clears it, so the second call gives 0.
  EXPECT_EQ(parser.TakeSkippedLines(), 2u);
  EXPECT_EQ(parser.TakeSkippedLines(), 0u);
}

TEST(ParserTest, GreetingLineThenMessagesOfTheSameRead) {
  Parser parser;
  parser.Feed("Asterisk Call Manager/9.0.0\r\nResponse: Success\r\n\r\nEvent: A\r\n");
  std::string greeting;
  ASSERT_TRUE(parser.NextLine(greeting).value());
  EXPECT_EQ(greeting, "Asterisk Call Manager/9.0.0");
  auto messages = Drain(parser);
  // "Event: A" is already in the parser but its empty line is not, so only the Response message is
  // complete.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Get("Response"), "Success");
  // This CRLF alone completes the message; the header read in the earlier round must have been
  // kept.
  parser.Feed("\r\n");
  messages = Drain(parser);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Get("Event"), "A");
}

TEST(ParserTest, MessageOverTheLimitIsAProtocolError) {
  const size_t limit = 4096;
  struct Case {
    const char* title;
    std::string wire;
  };
  // Three ways to grow too large. The last holds no LF in its 6001 bytes, so no line ever ends:
  // the limit has to hold for bytes still waiting, not just for finished lines.
  const std::vector<Case> cases = {
      {"many lines",
       [] {
         std::string s = "Event: Big\r\n";
         while (s.size() <= 4096) s += "Variable: 0123456789abcdef\r\n";
         // The loop stops at 12 + 146 * 28 = 4100 bytes and the empty line makes 4102, so the
         // message is just over the limit though no line is longer than 28 bytes.
         return s + "\r\n";
       }()},
      {"one long line, ended", "Event: Big\r\nData: " + std::string(5000, 'x') + "\r\n\r\n"},
      {"a line that never ends (CR-only framing)",
       std::string(3000, 'y') + "\r" + std::string(3000, 'z')},
  };
  for (const auto& c : cases) {
    Parser parser(limit);
    bool failed = false;
    Message m;
    // Feed in small pieces, as a socket would, and drain after each.
    for (size_t at = 0; at < c.wire.size() && !failed; at += 700) {
      // substr cuts the last piece to what is left: 4102 bytes go in as five pieces of 700 and one
      // of 602.
      parser.Feed(std::string_view(c.wire).substr(at, 700));
      for (;;) {
        auto next = parser.Next(m);
        if (!next) {
          failed = true;
          break;
        }
        if (!*next) break;
      }
    }
    EXPECT_TRUE(failed) << c.title;
    // The parser serves again after a reset.
    parser.Reset();
    // Reset has to drop the headers gathered so far too. An "Event: Big" left behind would join
    // with this one to "Big\nSmall".
    parser.Feed("Event: Small\r\n\r\n");
    ASSERT_TRUE(parser.Next(m).value()) << c.title;
    EXPECT_EQ(m.Get("Event"), "Small");
  }
}

TEST(ParserTest, MessageAtTheLimitPasses) {
  std::string wire = "Event: Big\r\nData: ";
  // The start is 18 bytes and the two line ends are 4, so 4096 - 18 - 4 = 4074 bytes of filler
  // bring the message to exactly the limit, which still passes.
  wire += std::string(4096 - wire.size() - 4, 'x') + "\r\n\r\n";
  ASSERT_EQ(wire.size(), 4096u);
  Parser parser(4096);
  parser.Feed(wire);
  Message m;
  ASSERT_TRUE(parser.Next(m).value());
  EXPECT_EQ(m.Get("Data").size(), 4096u - 22);
}

TEST(ParserTest, GreetingOverTheLimitIsAnError) {
  Parser parser(100);
  parser.Feed(std::string(200, 'A'));
  std::string line;
  // No value means an error here. A line that is merely incomplete would give a value, false.
  EXPECT_FALSE(parser.NextLine(line).has_value());
}

// The number of messages in a capture: its blank-line terminators.
size_t CountTerminators(const std::string& rx) {
  size_t n = 0;
  // Going on 4 bytes after each match keeps terminators from overlapping: three CRLFs in a row
  // count once, four count twice.
  for (size_t at = rx.find("\r\n\r\n"); at != std::string::npos; at = rx.find("\r\n\r\n", at + 4)) {
    ++n;
  }
  return n;
}

// Every capture gives the same messages whether it arrives as recorded, all
// at once, or a byte at a time; and as many as it has terminators.
TEST(ParserReplayTest, CapturesParseTheSameUnderAnySegmentation) {
  auto names = testing::CaptureNames();
  // Without this the loop would run over nothing and the test would pass unchecked.
  if (names.empty()) FAIL() << "fixture missing from tests/fixtures/ami";
  for (const auto& name : names) {
    auto segments = testing::RxSegments(name);
    auto rx = testing::ReadFixture(name + ".rx");
    ASSERT_TRUE(segments && rx) << name;
    auto as_recorded = ParseChunks(*segments, true);
    auto at_once = ParseChunks({*rx}, true);
    std::vector<std::string> bytes;
    // One string per byte, so that every CRLF pair and every header is split across two feeds.
    for (char c : *rx) bytes.emplace_back(1, c);
    auto byte_by_byte = ParseChunks(bytes, true);
    EXPECT_EQ(as_recorded, at_once) << name;
    EXPECT_EQ(byte_by_byte, at_once) << name;
    EXPECT_EQ(at_once.size(), CountTerminators(*rx)) << name;
  }
}

// Gives an empty vector when the capture can't be read; the callers turn that into a failure.
std::vector<Message> ReplayCapture(const std::string& name) {
  auto segments = testing::RxSegments(name);
  if (!segments) return {};
  return ParseChunks(*segments, true);
}

// The ActionID alone is not enough, because events can carry it as well; the first message that
// also has a Response header is taken. The pointer leads into `messages` and holds only while that
// vector is alive and unchanged.
const Message* FindByActionID(const std::vector<Message>& messages, std::string_view id) {
  for (const auto& m : messages) {
    if (m.Get("ActionID") == id && m.Has("Response")) return &m;
  }
  return nullptr;
}

TEST(ParserReplayTest, LoginAndPingCapture) {
  auto m = ReplayCapture("01-login-ping");
  if (m.empty()) FAIL() << "fixture missing from tests/fixtures/ami";
  ASSERT_EQ(m.size(), 6u);
  // Compared as a whole, so an extra or missing header fails; the checks below look at single
  // headers.
  EXPECT_EQ(m[0], (Message{{"Response", "Success"},
                           {"ActionID", "login-1"},
                           {"Message", "Authentication accepted"}}));
  EXPECT_EQ(m[1].Get("Event"), "FullyBooted");
  EXPECT_EQ(m[1].Get("Status"), "Fully Booted");
  EXPECT_EQ(m[2].Get("Event"), "SuccessfulAuth");
  EXPECT_EQ(m[2].Get("RemoteAddress"), "IPV4/TCP/127.0.0.1/41526");
  EXPECT_EQ(m[3].Get("Ping"), "Pong");
  EXPECT_EQ(m[3].Get("ActionID"), "ping-1");
  EXPECT_FALSE(m[4].Has("ActionID"));
  EXPECT_EQ(m[5].Get("Response"), "Goodbye");
}

TEST(ParserReplayTest, BareLineFeedOfVoicemailRemove) {
  auto m = ReplayCapture("08b-mwi-clear");
  if (m.empty()) FAIL() << "fixture missing from tests/fixtures/ami";
  auto it = std::find_if(m.begin(), m.end(),
                         [](const Message& x) { return x.Get("ActionID").starts_with("vrm-"); });
  ASSERT_NE(it, m.end());
  EXPECT_EQ(it->Get("Message"), "Message remove successful");
  // The size shows that nothing of the event behind the response has run into it.
  EXPECT_EQ(it->size(), 3u);
  ASSERT_NE(it + 1, m.end());
  EXPECT_EQ((it + 1)->Get("Event"), "MessageWaiting");
  EXPECT_EQ((it + 1)->Get("Waiting"), "0");
}

TEST(ParserReplayTest, ActionsCaptureHeaders) {
  auto m = ReplayCapture("07-actions-events-on");
  if (m.empty()) FAIL() << "fixture missing from tests/fixtures/ami";
  const Message* multiline = FindByActionID(m, "cmd-multiline");
  ASSERT_NE(multiline, nullptr);
  EXPECT_EQ(multiline->Get("Message"), "Command output follows");
  EXPECT_TRUE(multiline->Get("Output").starts_with("\n"));  // the first Output is empty
  // The values of n Output headers are joined by n - 1 line feeds, so more than 2 takes at least
  // four of them.
  EXPECT_GT(std::count(multiline->Get("Output").begin(), multiline->Get("Output").end(), '\n'), 2);
  const Message* padded = FindByActionID(m, "padded-value");
  ASSERT_NE(padded, nullptr);  // the PBX echoes "padded-value   ": trailing blanks go
  const Message* hangup = nullptr;
  // There is no break, so the last Hangup of the capture is the one checked.
  for (const auto& x : m) {
    if (x.Get("Event") == "Hangup") hangup = &x;
  }
  ASSERT_NE(hangup, nullptr);
  EXPECT_FALSE(hangup->Get("Causetxt").empty());
  // Dashes are dropped from names when parsing, not when looking up, so callers must ask for
  // "Causetxt".
  EXPECT_FALSE(hangup->Has("Cause-txt"));
}

TEST(ParserReplayTest, BareCarriageReturnsAndLimitsCapture) {
  auto m = ReplayCapture("10-bare-cr-lf-and-limits");
  if (m.empty()) FAIL() << "fixture missing from tests/fixtures/ami";
  const Message* cr = FindByActionID(m, "cr\rmid");
  EXPECT_NE(cr, nullptr);
  auto injected = std::find_if(m.begin(), m.end(),
                               [](const Message& x) { return x.Get("UserEvent") == "LFTest"; });
  ASSERT_NE(injected, m.end());
  // An LF always ends a line, so one inside a value can only come from joining: this message held
  // two Event headers.
  EXPECT_EQ(injected->Get("Event"), "UserEvent\nInjected2");
  EXPECT_NE(FindByActionID(m, "tcr"), nullptr);  // "tcr\r\r\n": the stray CR is a blank
}

}  // namespace
}  // namespace ami
