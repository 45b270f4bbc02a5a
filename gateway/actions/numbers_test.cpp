#include "gateway/actions/numbers.h"

#include <gtest/gtest.h>

namespace {

TEST(IsChannel, SubstringTestsWithLetterCase) {
  struct Case {
    const char* text;
    bool channel;
  } cases[] = {
      {"PJSIP/2201-00000007", true},
      {"SIP/2111-1", true},
      {"Local/0500", true},
      {"DAHDI/1-1", true},
      {"local/2201", false},
      {"IAX2/2401-1", false},
      {"2401", false},
      {"", false},
      {"PACU", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gateway::actions::IsChannel(c.text), c.channel) << c.text;
}

TEST(NumberClass, FirstTwoCharacters) {
  EXPECT_TRUE(gateway::actions::IsPAIU("24"));
  EXPECT_TRUE(gateway::actions::IsPAIU("2401"));
  EXPECT_FALSE(gateway::actions::IsPAIU("2"));
  EXPECT_FALSE(gateway::actions::IsPAIU(""));
  EXPECT_FALSE(gateway::actions::IsPAIU("2311"));
  EXPECT_TRUE(gateway::actions::IsICP("2311"));
  EXPECT_FALSE(gateway::actions::IsICP("2401"));
  EXPECT_FALSE(gateway::actions::IsICP("3"));
}

}  // namespace
