#include "gateway/actions/safe_values.h"

#include <gtest/gtest.h>

namespace gateway::actions {
namespace {

TEST(CheckStcText, RefusesWhatWouldChangeTheActionAndNothingElse) {
  struct Case {
    StcText kind;
    const char* text;
    const char* refusal;  // empty: passes
  } cases[] = {
      // Names and targets of every documented example pass unchanged.
      {StcText::kFileName, "station1.wav", ""},
      {StcText::kFileName, "hello.WAV", ""},
      {StcText::kFileName, "chime", ""},
      {StcText::kFileName, "", ""},
      {StcText::kFileName, "custom/fire-alarm_2 en.wav", ""},
      {StcText::kTarget, "2401", ""},
      {StcText::kTarget, "PACU", ""},
      {StcText::kTarget, "PJSIP/2401-0000002a", ""},
      {StcText::kTarget, "IAX2/2401-1", ""},
      // An '&' is a dial-string join, not part of a file name.
      {StcText::kFileName, "a&b", ""},
      // A comma starts another channel variable, or another option.
      {StcText::kFileName, "h,delay=99,count=0,evil=1",
       "action refused: file name h,delay=99,count=0,evil=1 holds a comma"},
      {StcText::kFileName, ",", "action refused: file name , holds a comma"},
      {StcText::kTarget, "2401&PJSIP/2402", "action refused: target 2401&PJSIP/2402 holds an &"},
      {StcText::kTarget, "2401,w", "action refused: target 2401,w holds a comma"},
      {StcText::kTarget, "&,", "action refused: target &, holds an &"},
  };
  for (const Case& c : cases) {
    auto checked = CheckStcText(c.kind, c.text);
    if (*c.refusal == '\0') {
      EXPECT_TRUE(checked) << c.text << ": " << checked.error().message();
    } else {
      ASSERT_FALSE(checked) << c.text;
      EXPECT_EQ(checked.error().message(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace gateway::actions
