/*
 * Checks which mode a command line selects and what the version text holds. The version is matched
 * by pattern where it depends on the build, such as commit and date, and literally where the build
 * defines it.
 */
#include "common/cli/options.h"

#include <gtest/gtest.h>

#include <regex>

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
    // The vectors hold no terminating null pointer, unlike a real argv, so Parse must stay within
    // argc.
    Parsed p = Parse(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(p.mode, c.mode) << c.argv.size() << " " << c.argv.back();
  }
}

// The first line as it always was, then one fact a line.
TEST(VersionTextTest, SaysWhatTheBinaryIs) {
  std::string text = VersionText("bridgewatch");
  // Searching backwards from position 0 can match only at the start, so this pins the first line
  // in full, newline included.
  EXPECT_EQ(text.rfind("bridgewatch " STC_PBX_VERSION "\n", 0), 0u) << text;
  // Escapes the dots, which would match any character in a pattern: 1.2 becomes 1\.2.
  const std::string version =
      "package version: " + std::regex_replace(STC_PBX_VERSION, std::regex(R"(\.)"), R"(\.)");
  for (const char* line : {
           version.c_str(),
           R"(git commit code: ([0-9a-f]{7}(-dirty)?|none \(not built from a git checkout\)))",
           R"(build date: ([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}|none .*))",
           R"((g|clang)\+\+ version: [0-9][0-9.]*)",
           R"(features: metrics,systemd-notify,journal)",
       }) {
    // The newlines on both sides make each pattern cover a whole line, and keep it from matching
    // the first one.
    EXPECT_TRUE(std::regex_search(text, std::regex(std::string("\n") + line + "\n")))
        << line << "\n"
        << text;
  }
}

}  // namespace
}  // namespace cli
