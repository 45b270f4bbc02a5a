#include "common/cli/options.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

TEST(ParseTest, OneOptionOrNone) {
  struct Case {
    std::vector<const char*> argv;
    Mode mode;
    const char* bad;
  } cases[] = {
      {{"gateway"}, Mode::kRun, ""},
      {{"gateway", "--check"}, Mode::kCheck, ""},
      {{"gateway", "--help"}, Mode::kHelp, ""},
      {{"gateway", "-h"}, Mode::kHelp, ""},
      {{"gateway", "--version"}, Mode::kVersion, ""},
      {{"gateway", "--chek"}, Mode::kUsage, "--chek"},
      {{"gateway", "check"}, Mode::kUsage, "check"},
      {{"gateway", ""}, Mode::kUsage, ""},
      {{"gateway", "--check", "--help"}, Mode::kUsage, "--help"},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(p.mode, c.mode) << c.argv.size();
    EXPECT_EQ(p.bad, c.bad);
  }
}

TEST(VersionTextTest, NamesTheProgramAndTheToolchain) {
  std::string text = VersionText("bridgewatch");
  EXPECT_EQ(text.rfind("bridgewatch 1.0.0\n", 0), 0u) << text;
  EXPECT_NE(text.find("build date: "), std::string::npos) << text;
  EXPECT_NE(text.find(" version: "), std::string::npos) << text;
}

}  // namespace
}  // namespace cli
