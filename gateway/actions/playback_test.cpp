/*
 * Runs PlaybackPacu against a FakeSender in place of the PBX, once for the action it sends and
 * once for the way it reads the reply. Both tests walk a table of cases, build a new sender, state
 * and Actions for each, and expect no log lines, since PlaybackPacu itself logs only a refused
 * file name.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "common/amisession/test_support.h"
#include "gateway/actions/actions.h"

namespace gateway::actions {
namespace {

using amisession::testing::FakeSender;
using amisession::testing::Headers;
using amisession::testing::LogCapture;

std::map<std::string, std::string> Originate(std::string caller_id, std::string variable) {
  return {{"Action", "Originate"}, {"Exten", "000"},          {"Context", "broadcast-playfile"},
          {"Priority", "1"},       {"Channel", "Local/0500"}, {"CallerID", caller_id},
          {"Variable", variable}};
}

TEST(PlaybackPacu, SendsTheOriginateOfThePlayback) {
  struct Case {
    const char* file;
    int count;
    int delay;
    const char* caller_id;
    const char* variable;
  };
  // Removal of ".wav" is case-sensitive and single-pass: in ".w.wavav" the match at index 2 leaves
  // ".w" and "av", and the ".wav" they form stays.
  const Case cases[] = {
      {"station1.wav", 2, 5, "STN", "count=2,filename=station1,delay=5"},
      {"hello.wav.wav", 1, 0, "SPC", "count=1,filename=hello,delay=0"},
      {"hello.WAV", 1, 0, "SPC", "count=1,filename=hello.WAV,delay=0"},
      {".w.wavav", 1, 0, "SPC", "count=1,filename=.wav,delay=0"},
      {"x", 9999999, 0, "EMG", "count=9999999,filename=x,delay=0"},
      {"", 0, 10, "", "count=0,filename=,delay=10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    FakeSender pbx;
    health::DaemonState state;
    Actions actions(pbx, state, logging::ProcessLogger());
    LogCapture log;
    EXPECT_TRUE(actions.PlaybackPacu(c.file, c.count, c.delay, c.caller_id));
    auto sent = pbx.Sent();
    // Ends the test before sent[0] could be read from an empty list.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Headers(sent[0]), Originate(c.caller_id, c.variable));
    EXPECT_THAT(log.Lines(), ::testing::IsEmpty());
  }
}

TEST(PlaybackPacu, OnlyAnExactSuccessCounts) {
  struct Case {
    std::optional<ami::Message> response;  // nullopt: the send fails
    // An engaged but empty text is still a failure: a reply without a Message header gives "",
    // which differs from nullopt.
    std::optional<std::string> error;      // nullopt: success
  };
  const Case cases[] = {
      {ami::Message{{"Response", "Success"}, {"Message", "Originate successfully queued"}},
       std::nullopt},
      {ami::Message{{"Response", "success"}, {"Message", "queued"}}, "queued"},
      {ami::Message{{"Response", "Error"}, {"Message", "Originate failed"}}, "Originate failed"},
      {ami::Message{{"Response", "Error"}}, ""},
      {ami::Message{}, ""},
      {std::nullopt, "wait complete response failure, actionID: 42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.value_or("success"));
    // The spelled-out return type lets the failure and the reply both convert to one Result; c is
    // captured by reference and outlives the sender.
    FakeSender pbx([&](const ami::Message&) -> errors::Result<ami::Reply> {
      if (!c.response) return errors::Fail("wait complete response failure, actionID: 42");
      return ami::Reply{.response = *c.response, .events = {}};
    });
    health::DaemonState state;
    Actions actions(pbx, state, logging::ProcessLogger());
    LogCapture log;
    errors::Status status = actions.PlaybackPacu("station1.wav", 2, 5, "STN");
    if (c.error) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), *c.error);
    } else {
      EXPECT_TRUE(status);
    }
    // A PBX failure is handed back to the caller, not logged here.
    EXPECT_THAT(log.Lines(), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace gateway::actions
