#include "common/cli/options.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

TEST(ParseTest, TheFirstArgumentNamesTheModeAndAnythingElseRunsTheDaemon) {
  struct Case {
    std::vector<const char*> argv;
    Mode mode;
  } cases[] = {
      {{"gateway"}, Mode::kRun},
      {{"gateway", "--check"}, Mode::kCheck},
      {{"gateway", "--help"}, Mode::kHelp},
      {{"gateway", "-h"}, Mode::kHelp},
      {{"gateway", "--version"}, Mode::kVersion},
      {{"gateway", "--check", "--help"}, Mode::kCheck},
      {{"gateway", "--chek"}, Mode::kRun},
      {{"gateway", "check"}, Mode::kRun},
      {{"gateway", ""}, Mode::kRun},
      {{"gateway", "--ignored", "--check"}, Mode::kRun},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(p.mode, c.mode) << c.argv.size() << " " << c.argv.back();
  }
}

TEST(VersionTextTest, NamesTheProgramAndTheToolchain) {
  std::string text = VersionText("bridgewatch");
  EXPECT_EQ(text.rfind("bridgewatch " STC_PBX_VERSION "\n", 0), 0u) << text;
  EXPECT_NE(text.find("build date: "), std::string::npos) << text;
  EXPECT_NE(text.find(" version: "), std::string::npos) << text;
}

}  // namespace
}  // namespace cli
